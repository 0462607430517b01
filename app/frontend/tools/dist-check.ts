// The pages run under a content security policy that allows only the app's own scripts, no inline
// script and nothing fetched from another origin except data: images and fonts. A build that
// breaks this would show a blank window, so the build refuses such output instead.

const ABSOLUTE_URL = /^(?:[a-z][a-z0-9+.-]*:|\/\/)/i;

function sameOrigin(reference: string): boolean {
  const ref = reference.trim();
  return !ABSOLUTE_URL.test(ref);
}

function attribute(tag: string, name: string): string | null {
  const match = new RegExp(`\\s${name}\\s*=\\s*(?:"([^"]*)"|'([^']*)'|([^\\s>]+))`, "i").exec(tag);
  return match ? (match[1] ?? match[2] ?? match[3] ?? "") : null;
}

export function checkHtml(name: string, html: string): string[] {
  const problems: string[] = [];
  for (const match of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    const src = attribute(match[1], "src");
    if (src === null) problems.push(`${name}: inline script`);
    else if (!sameOrigin(src)) problems.push(`${name}: script from another origin: ${src}`);
    else if (match[2].trim() !== "") problems.push(`${name}: script element with inline content`);
  }
  for (const match of html.matchAll(/<(?:link|img|iframe|source|audio|video|embed|object)\b[^>]*>/gi)) {
    for (const attr of ["href", "src", "data"]) {
      const value = attribute(match[0], attr);
      if (value !== null && !sameOrigin(value) && !/^data:/i.test(value.trim())) {
        problems.push(`${name}: ${attr} from another origin: ${value}`);
      }
    }
  }
  for (const match of html.matchAll(/<[a-z][^>]*\son[a-z]+\s*=/gi)) {
    problems.push(`${name}: inline event handler in ${match[0]}`);
  }
  if (/\shref\s*=\s*["']?\s*javascript:/i.test(html)) problems.push(`${name}: javascript: address`);
  return problems;
}

export function checkCss(name: string, css: string): string[] {
  const problems: string[] = [];
  for (const match of css.matchAll(/url\(\s*(?:"([^"]*)"|'([^']*)'|([^)]*))\s*\)/gi)) {
    const value = (match[1] ?? match[2] ?? match[3] ?? "").trim();
    if (!sameOrigin(value) && !/^data:/i.test(value)) problems.push(`${name}: url from another origin: ${value}`);
  }
  for (const match of css.matchAll(/@import\s+(?:url\()?\s*["']?([^"')\s;]+)/gi)) {
    if (!sameOrigin(match[1])) problems.push(`${name}: @import from another origin: ${match[1]}`);
  }
  return problems;
}

export function checkScript(name: string, code: string): string[] {
  const problems: string[] = [];
  for (const match of code.matchAll(/\b(?:import\s*\(\s*|from\s*|import\s*)(["'`])((?:[a-z][a-z0-9+.-]*:)?\/\/[^"'`]*)\1/gi)) {
    problems.push(`${name}: module loaded from another origin: ${match[2]}`);
  }
  return problems;
}

export function checkOutput(files: Record<string, string>): string[] {
  const problems: string[] = [];
  for (const [name, content] of Object.entries(files)) {
    if (name.endsWith(".html")) problems.push(...checkHtml(name, content));
    else if (name.endsWith(".css")) problems.push(...checkCss(name, content));
    else if (/\.m?js$/.test(name)) problems.push(...checkScript(name, content));
  }
  return problems;
}
