// The dark theme of both views. Button looks: `solid` is the primary look, `outline` the secondary
// look and the default, `ghost` the borderless icon look.
import { createSystem, defineConfig } from "@chakra-ui/react";
// The toolkit's default configuration, from its two halves: its combined module also builds a
// default system of its own when it is loaded, which this page never uses and would pay for at
// every start.
import { defaultBaseConfig } from "@chakra-ui/react/preset-base";
import {
  alertSlotRecipe,
  animationStyles,
  badgeRecipe,
  breakpoints,
  buttonRecipe,
  checkboxSlotRecipe,
  checkmarkRecipe,
  cssVarsPrefix,
  cssVarsRoot,
  dialogSlotRecipe,
  globalCss,
  iconRecipe,
  inputRecipe,
  keyframes,
  layerStyles,
  linkRecipe,
  semanticTokens,
  separatorRecipe,
  spinnerRecipe,
  switchSlotRecipe,
  textStyles,
  toastSlotRecipe,
  tokens,
  tooltipSlotRecipe,
} from "@chakra-ui/react/theme";

// The theme half holds only what the page draws with. Building the system walks every token and
// merges every recipe at each start, and a recipe's module is parsed even if no component asks for
// it. Kept: the recipes of the toolkit's components that the views use (a component whose recipe
// is left out would be drawn unstyled, which the test set-up watches for), and the palettes that
// the views or the kept recipes name. Everything kept is the toolkit's own, unchanged.
export const RECIPES = {
  badge: badgeRecipe,
  button: buttonRecipe,
  checkmark: checkmarkRecipe,
  icon: iconRecipe,
  input: inputRecipe,
  link: linkRecipe,
  separator: separatorRecipe,
  spinner: spinnerRecipe,
};
export const SLOT_RECIPES = {
  alert: alertSlotRecipe,
  checkbox: checkboxSlotRecipe,
  dialog: dialogSlotRecipe,
  switch: switchSlotRecipe,
  toast: toastSlotRecipe,
  tooltip: tooltipSlotRecipe,
};
export const UNUSED_PALETTES = ["yellow", "teal", "purple", "pink", "cyan"];

function withoutUnusedPalettes<T extends object>(colors: T): T {
  return Object.fromEntries(Object.entries(colors).filter(([name]) => !UNUSED_PALETTES.includes(name))) as T;
}

const themeConfig = defineConfig({
  preflight: true,
  cssVarsPrefix,
  cssVarsRoot,
  globalCss,
  theme: {
    breakpoints,
    keyframes,
    tokens: { ...tokens, colors: withoutUnusedPalettes(tokens.colors ?? {}) },
    semanticTokens: { ...semanticTokens, colors: withoutUnusedPalettes(semanticTokens.colors ?? {}) },
    recipes: RECIPES,
    slotRecipes: SLOT_RECIPES,
    textStyles,
    layerStyles,
    animationStyles,
  },
});

const MODAL_BG = "rgb(28 28 28)";

export const config = defineConfig({
  globalCss: {
    "html, body, #root": {
      height: "100%",
      bg: "velquin.bg",
      color: "velquin.text",
    },
    html: { colorScheme: "dark" },
    "*": { scrollbarWidth: "thin" },
  },
  theme: {
    tokens: {
      colors: {
        brand: {
          50: { value: "#EAF7FF" },
          100: { value: "#BEE3FB" },
          200: { value: "#A9DBF8" },
          300: { value: "#98D1F5" },
          400: { value: "#6AB8EE" },
          500: { value: "#3FA0E6" },
          600: { value: "#1F7DC2" },
          700: { value: "#135E91" },
          800: { value: "#0B3F63" },
          900: { value: "#002138" },
        },
        velquin: {
          bg: { value: "rgb(38 38 38)" },
          surface500: { value: "#4699CA12" },
          surface300: { value: "#4699CA1F" },
          surface: { value: "#4699CA33" },
          border: { value: "rgb(51 65 85)" },
          text: { value: "rgb(226 232 240)" },
          muted: { value: "rgb(148 163 184)" },
          success: { value: "rgb(134, 239, 172)" },
          error: { value: "rgb(252, 165, 165)" },
          bannerBg: { value: "rgba(60,10,10,0.97)" },
          bannerBorder: { value: "rgba(255,90,90,0.55)" },
          toolbarBg: { value: "rgb(28, 28, 28)" },
          toastErrorBg: { value: "rgb(69, 14, 14)" },
          toastErrorBorder: { value: "rgb(155, 60, 60)" },
          toastWarningBg: { value: "rgb(69, 46, 8)" },
          toastWarningBorder: { value: "rgb(160, 115, 30)" },
          toastText: { value: "rgb(245, 235, 235)" },
          betaBg: { value: "rgba(251, 211, 141, 0.16)" },
          betaText: { value: "rgb(251, 211, 141)" },
          attentionBg: { value: "rgba(246, 173, 85, 0.12)" },
          attentionBorder: { value: "rgba(246, 173, 85, 0.5)" },
          attentionFg: { value: "rgb(246, 173, 85)" },
        },
      },
      fonts: {
        heading: { value: `"Source Sans 3", ${defaultFont("heading")}` },
        body: { value: `"Source Sans 3", ${defaultFont("body")}` },
        mono: {
          value:
            "ui-monospace, SFMono-Regular, Menlo, Monaco, Consolas, Liberation Mono, Courier New, monospace",
        },
      },
    },
    recipes: {
      button: {
        base: {
          borderRadius: "lg",
          transitionDuration: "200ms",
          fontWeight: "600",
        },
        variants: {
          variant: {
            solid: {
              bg: "brand.300",
              color: "brand.900",
              borderColor: "transparent",
              _hover: { bg: "brand.200" },
              _active: { bg: "brand.100" },
              _expanded: { bg: "brand.200" },
            },
            outline: {
              bg: "velquin.surface500",
              color: "brand.100",
              borderWidth: "1px",
              borderColor: "velquin.border",
              _hover: { bg: "velquin.surface300" },
              _active: { bg: "velquin.surface" },
              _expanded: { bg: "velquin.surface300" },
            },
            ghost: {
              bg: "transparent",
              color: "brand.100",
              borderColor: "transparent",
              _hover: { bg: "velquin.surface300" },
            },
          },
        },
        defaultVariants: { variant: "outline" },
      },
      input: {
        base: {
          bg: "velquin.surface500",
          "--focus-color": "colors.brand.300",
          // The toolkit's own placeholder grey is too faint on this background to read.
          _placeholder: { color: "velquin.muted" },
        },
        variants: {
          variant: {
            outline: {
              borderColor: "velquin.border",
              _focus: { borderColor: "brand.300" },
            },
          },
        },
      },
    },
    slotRecipes: {
      dialog: {
        slots: [],
        base: {
          content: { bg: MODAL_BG, borderWidth: "1px", borderColor: "velquin.border" },
        },
      },
      tooltip: {
        slots: [],
        base: {
          content: {
            "--tooltip-bg": MODAL_BG,
            bg: MODAL_BG,
            color: "velquin.text",
            borderWidth: "1px",
            borderColor: "velquin.border",
            textStyle: "sm",
            maxW: "300px",
            overflowWrap: "anywhere",
          },
        },
      },
      switch: {
        slots: [],
        base: {
          control: {
            bg: "velquin.border",
            _checked: { bg: "brand.300" },
          },
        },
      },
    },
  },
});

function defaultFont(kind: "heading" | "body"): string {
  const token = tokens.fonts?.[kind] as { value?: string } | undefined;
  return token?.value ?? "sans-serif";
}

export const system = createSystem(defaultBaseConfig, themeConfig, config);
