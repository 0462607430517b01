import { ChakraProvider, Input } from "@chakra-ui/react";
import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { system } from "../theme";
import { StepPanel } from "./StepPanel";

// WCAG's contrast of two opaque colours.
function luminance([r, g, b]: number[]): number {
  const linear = (c: number) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}
const contrast = (a: number[], b: number[]) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};

// A token's colour, and a translucent one laid over an opaque one.
function rgba(token: string): number[] {
  const text = system.token(`colors.${token}`);
  const hex = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})?$/i.exec(text);
  if (hex) return [1, 2, 3].map((i) => parseInt(hex[i], 16)).concat(hex[4] ? parseInt(hex[4], 16) / 255 : 1);
  const parts = text.match(/[\d.]+/g)!.map(Number);
  return parts.length === 3 ? [...parts, 1] : parts;
}
const over = (top: number[], below: number[]) => below.slice(0, 3).map((c, i) => c + (top[i] - c) * top[3]);

const page = rgba("velquin.bg");
const card = over(rgba("velquin.surface500"), page);
const field = over(rgba("velquin.surface500"), card);
const muted = rgba("velquin.muted");

describe("text reaches 4.5:1", () => {
  it("muted text on the card and in a field", () => {
    expect(contrast(muted, card)).toBeGreaterThanOrEqual(4.5);
    expect(contrast(muted, field)).toBeGreaterThanOrEqual(4.5);
  });

  it("a disabled step's title is muted, not faded with its panel", () => {
    render(
      <ChakraProvider value={system}>
        <StepPanel number={3} title="Local Data Source" open={false} enabled={false} onToggle={() => {}}>
          inside
        </StepPanel>
      </ChakraProvider>,
    );
    const title = screen.getByText("Local Data Source");
    expect(getComputedStyle(title).color).toBe("var(--chakra-colors-velquin-muted)");
    for (let element: HTMLElement | null = title; element; element = element.parentElement) {
      expect(getComputedStyle(element).opacity || "1").toBe("1");
    }
  });

  it("a placeholder is muted", () => {
    render(
      <ChakraProvider value={system}>
        <Input placeholder="Paste API key" />
      </ChakraProvider>,
    );
    const rules = [...document.querySelectorAll("style")].map((s) => s.textContent).join("\n");
    const field = screen.getByPlaceholderText("Paste API key");
    const placeholderRule = [...field.classList]
      .map((name) => new RegExp(`\\.${name.replace(/[:[\]]/g, "\\$&")}::placeholder[^{]*\\{([^}]*)\\}`).exec(rules))
      .find(Boolean);
    expect(placeholderRule?.[1]).toMatch(/color:\s*var\(--chakra-colors-velquin-muted\)/);
  });
});
