// The web addresses the page opens are build settings of the desktop program. The CMake build
// hands them over in the environment; a stand-alone `npm run build` takes the defaults that the
// top-level CMakeLists.txt declares, so that both builds agree without a second copy of them.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

export interface PageLinks {
  licenceHelp: string;
  apiKeyHelp: string;
  laboratories: string;
  /** The web app's root as the setting names it, for texts: not opened, so not made https. */
  webApp: string;
}

const SETTINGS = ["VELQUIN_HELP_SITE", "VELQUIN_HELP_ARTICLE_PREFIX", "VELQUIN_WEBAPP_ROOT"] as const;
type Setting = (typeof SETTINGS)[number];

export function cmakeDefaults(cmakeLists: string): Partial<Record<Setting, string>> {
  const found: Partial<Record<Setting, string>> = {};
  for (const name of SETTINGS) {
    const match = new RegExp(`set\\(${name}\\s+"([^"]*)"\\s+CACHE`).exec(cmakeLists);
    if (match) found[name] = match[1];
  }
  return found;
}

// The shell plugin's open scope admits these pages on https at the hosts of the two settings, so
// the links are made the same way.
export function pageLinks(settings: Record<Setting, string>): PageLinks {
  const help = `https://${new URL(settings.VELQUIN_HELP_SITE).hostname}`;
  const prefix = settings.VELQUIN_HELP_ARTICLE_PREFIX;
  const webapp = `https://${new URL(settings.VELQUIN_WEBAPP_ROOT).hostname}`;
  return {
    licenceHelp: `${help}/en/article/${prefix}-sync-copy`,
    apiKeyHelp: `${help}/en/article/${prefix}-rest-api`,
    laboratories: `${webapp}/sections/quaydeck/laboratories`,
    webApp: settings.VELQUIN_WEBAPP_ROOT.replace(/\/+$/, ""),
  };
}

export function resolvePageLinks(env: Record<string, string | undefined> = process.env): PageLinks {
  let defaults: Partial<Record<Setting, string>> | undefined;
  const fallback = (name: Setting) => {
    defaults ??= cmakeDefaults(readFileSync(fileURLToPath(new URL("../../../CMakeLists.txt", import.meta.url)), "utf8"));
    return defaults[name];
  };
  const settings = {} as Record<Setting, string>;
  for (const name of SETTINGS) {
    const value = env[name] || fallback(name);
    if (!value) throw new Error(`build setting ${name} is neither in the environment nor in CMakeLists.txt`);
    settings[name] = value;
  }
  return pageLinks(settings);
}
