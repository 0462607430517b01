// @vitest-environment node
import { describe, expect, it } from "vitest";
import { checkCss, checkHtml, checkScript } from "./dist-check";

describe("checkHtml", () => {
  it.each([
    ["the built page", '<script type="module" crossorigin src="/assets/index-1.js"></script><link rel="stylesheet" href="/assets/i.css">', 0],
    ["a relative script", '<script type="module" src="./assets/a.js"></script>', 0],
    ["an inline script", "<script>alert(1)</script>", 1],
    ["an empty script without source", "<script></script>", 1],
    ["a script with source and content", '<script src="/a.js">x()</script>', 1],
    ["a script from another origin", '<script src="https://cdn.example/a.js"></script>', 1],
    ["a protocol-relative script", '<script src="//cdn.example/a.js"></script>', 1],
    ["a stylesheet from another origin", '<link rel="stylesheet" href="https://fonts.example/css">', 1],
    ["a data: image", '<img src="data:image/png;base64,AA">', 0],
    ["an inline event handler", '<body onload="go()">', 1],
  ])("%s", (_case, html, problems) => {
    expect(checkHtml("index.html", html)).toHaveLength(problems);
  });
});

describe("checkCss", () => {
  it.each([
    ["bundled fonts", "@font-face{src:url(/assets/a.woff2) format('woff2'),url(/assets/a.woff) format('woff')}", 0],
    ["a data: font", "@font-face{src:url(data:font/woff2;base64,AA)}", 0],
    ["a font from another origin", "@font-face{src:url('https://fonts.example/a.woff2')}", 1],
    ["an import from another origin", "@import url(https://fonts.example/css);", 2],
  ])("%s", (_case, css, problems) => {
    expect(checkCss("a.css", css)).toHaveLength(problems);
  });
});

describe("checkScript", () => {
  it.each([
    ["a link text", 'const help="https://help.example/en/article/x";', 0],
    ["a dynamic import from another origin", 'import("https://cdn.example/m.js")', 1],
    ["a static import from another origin", 'import x from "https://cdn.example/m.js";', 1],
    ["a local import", 'import("./chunk-1.js")', 0],
  ])("%s", (_case, code, problems) => {
    expect(checkScript("a.js", code)).toHaveLength(problems);
  });
});
