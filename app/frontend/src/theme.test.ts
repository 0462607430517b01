import { createSystem, defaultConfig } from "@chakra-ui/react";
import { config, RECIPES, SLOT_RECIPES, system, UNUSED_PALETTES } from "./theme";

function without<T extends object>(group: T | undefined, names: string[]): Record<string, unknown> {
  return Object.fromEntries(Object.entries(group ?? {}).filter(([name]) => !names.includes(name)));
}

function only<T extends object>(group: T | undefined, names: string[]): Record<string, unknown> {
  return Object.fromEntries(Object.entries(group ?? {}).filter(([name]) => names.includes(name)));
}

// The token stylesheet, less the variables of the palettes left out.
function withoutPaletteVariables(css: unknown): unknown {
  if (typeof css !== "object" || css === null) return css;
  const left = new RegExp(`^--chakra-colors-(${UNUSED_PALETTES.join("|")})-`);
  return Object.fromEntries(
    Object.entries(css)
      .filter(([name]) => !left.test(name))
      .map(([name, value]) => [name, withoutPaletteVariables(value)]),
  );
}

it("is the toolkit's default system less the unused recipes and palettes, with the page's own configuration", () => {
  const full = createSystem(defaultConfig, config);
  const theme = full._config.theme ?? {};
  const recipes = Object.keys(RECIPES);
  const slotRecipes = Object.keys(SLOT_RECIPES);
  // Every kept name is one of the toolkit's own, and every left-out palette was there to leave out.
  expect(Object.keys(theme.recipes ?? {})).toEqual(expect.arrayContaining(recipes));
  expect(Object.keys(theme.slotRecipes ?? {})).toEqual(expect.arrayContaining(slotRecipes));
  expect(Object.keys(theme.tokens?.colors ?? {})).toEqual(expect.arrayContaining(UNUSED_PALETTES));
  expect(Object.keys(theme.semanticTokens?.colors ?? {})).toEqual(expect.arrayContaining(UNUSED_PALETTES));

  expect(system._config).toEqual({
    ...full._config,
    theme: {
      ...theme,
      recipes: only(theme.recipes, recipes),
      slotRecipes: only(theme.slotRecipes, slotRecipes),
      tokens: { ...theme.tokens, colors: without(theme.tokens?.colors, UNUSED_PALETTES) },
      semanticTokens: { ...theme.semanticTokens, colors: without(theme.semanticTokens?.colors, UNUSED_PALETTES) },
    },
  });
  expect(system.getTokenCss()).toEqual(withoutPaletteVariables(full.getTokenCss()));
  expect(system.getGlobalCss()).toEqual(full.getGlobalCss());
});

const sources = import.meta.glob<string>(["./**/*.{ts,tsx}", "!./**/*.test.{ts,tsx}", "!./test/**"], {
  query: "?raw",
  import: "default",
  eager: true,
});

// Taking either from the toolkit's main module brings in the module that builds its own default
// system as it loads, which every start of the page would then pay for.
it("no module of the page takes the toolkit's combined defaults", () => {
  expect(Object.keys(sources)).toContain("./theme.ts");
  const combined = /import\s*\{[^}]*\b(?:defaultConfig|defaultSystem)\b[^}]*\}\s*from\s*["']@chakra-ui\/react["']/;
  const offenders = Object.entries(sources)
    .filter(([, text]) => combined.test(text))
    .map(([name]) => name);
  expect(offenders).toEqual([]);
});

// A palette left out of the theme has no colours: a view or a kept recipe that named one would be
// drawn without them.
it("neither the theme nor a module of the page names a palette the theme leaves out", () => {
  const palettes = UNUSED_PALETTES.join("|");
  const referred = new RegExp(`\\{colors\\.(?:${palettes})\\.|"colorPalette":"(?:${palettes})"`);
  expect(JSON.stringify(system._config)).not.toMatch(referred);
  const named = new RegExp(`["'](?:${UNUSED_PALETTES.join("|")})(?:\\.[\\w.]+)?["']`);
  const offenders = Object.entries(sources)
    .filter(([name, text]) => name !== "./theme.ts" && named.test(text))
    .map(([name]) => name);
  expect(offenders).toEqual([]);
});
