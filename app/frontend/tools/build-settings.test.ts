// @vitest-environment node
import { describe, expect, it } from "vitest";
import { cmakeDefaults, pageLinks, resolvePageLinks } from "./build-settings";

describe("page links", () => {
  it("are the two help articles and the laboratories page of the web app", () => {
    expect(
      pageLinks({
        VELQUIN_HELP_SITE: "https://help.example/",
        VELQUIN_HELP_ARTICLE_PREFIX: "uploader",
        VELQUIN_WEBAPP_ROOT: "https://app.example/",
      }),
    ).toEqual({
      licenceHelp: "https://help.example/en/article/uploader-sync-copy",
      apiKeyHelp: "https://help.example/en/article/uploader-rest-api",
      laboratories: "https://app.example/sections/quaydeck/laboratories",
      webApp: "https://app.example",
    });
  });

  it("are made on https at the hosts of the settings, as the open scope admits them", () => {
    const links = pageLinks({
      VELQUIN_HELP_SITE: "http://help.example:8080/docs",
      VELQUIN_HELP_ARTICLE_PREFIX: "uploader",
      VELQUIN_WEBAPP_ROOT: "http://127.0.0.1:4010",
    });
    expect(links.licenceHelp).toBe("https://help.example/en/article/uploader-sync-copy");
    expect(links.laboratories).toBe("https://127.0.0.1/sections/quaydeck/laboratories");
    // Texts name the web app as the setting does, without a trailing slash.
    expect(links.webApp).toBe("http://127.0.0.1:4010");
  });

  it("take the environment first and the CMake defaults for what it lacks", () => {
    const fromEnv = resolvePageLinks({ VELQUIN_HELP_SITE: "https://h.example", VELQUIN_HELP_ARTICLE_PREFIX: "p", VELQUIN_WEBAPP_ROOT: "https://w.example" });
    expect(fromEnv.apiKeyHelp).toBe("https://h.example/en/article/p-rest-api");
    const defaults = resolvePageLinks({});
    expect(defaults.laboratories).toMatch(/^https:\/\/[^/]+\/sections\/quaydeck\/laboratories$/);
  });

  it("reads the cache defaults of CMakeLists.txt", () => {
    expect(cmakeDefaults('set(VELQUIN_HELP_SITE "https://h.example" CACHE STRING "Help site")\nset(VELQUIN_WEBAPP_ROOT "x")')).toEqual({
      VELQUIN_HELP_SITE: "https://h.example",
    });
  });
});
