import { createSystem, defaultConfig } from "@chakra-ui/react";
import { config, system } from "./theme";

it("is the toolkit's default system with the page's own configuration", () => {
  const expected = createSystem(defaultConfig, config);
  expect(JSON.stringify(system._config)).toBe(JSON.stringify(expected._config));
  expect(system.getTokenCss()).toEqual(expected.getTokenCss());
});

// Taking either from the toolkit's main module brings in the module that builds its own default
// system as it loads, which every start of the page would then pay for.
it("no module of the page takes the toolkit's combined defaults", () => {
  const sources = import.meta.glob<string>(["./**/*.{ts,tsx}", "!./**/*.test.{ts,tsx}", "!./test/**"], {
    query: "?raw",
    import: "default",
    eager: true,
  });
  expect(Object.keys(sources)).toContain("./theme.ts");
  const combined = /import\s*\{[^}]*\b(?:defaultConfig|defaultSystem)\b[^}]*\}\s*from\s*["']@chakra-ui\/react["']/;
  const offenders = Object.entries(sources)
    .filter(([, text]) => combined.test(text))
    .map(([name]) => name);
  expect(offenders).toEqual([]);
});
