import { ChakraProvider } from "@chakra-ui/react";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { system } from "../theme";
import { PathText, fitEnd } from "./PathText";

describe("fitEnd", () => {
  const upTo = (n: number) => (text: string) => Array.from(text).length <= n;
  it.each([
    ["a text that fits", "/lab/sync.lic", 20, "/lab/sync.lic"],
    ["a text one too long", "/lab/a/sync.lic", 14, "…ab/a/sync.lic"],
    ["a long path", "/data/mass-spectrometry/orbitrap/sync.lic", 12, "…ap/sync.lic"],
    ["room for nothing but the mark", "/lab/sync.lic", 0, "…"],
    ["characters outside the basic plane", "/😀😁😂/🤣.lic", 6, "…🤣.lic"],
  ])("%s", (_case, text, room, expected) => {
    expect(fitEnd(text, upTo(room))).toBe(expected);
  });
});

describe("PathText", () => {
  // Layout as the web view would give it: a line 280 px wide, 7 px a character.
  beforeEach(() => {
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(280);
    vi.spyOn(HTMLElement.prototype, "offsetWidth", "get").mockImplementation(function (this: HTMLElement) {
      return 7 * Array.from(this.textContent ?? "").length;
    });
  });
  afterEach(() => {
    vi.restoreAllMocks();
  });

  const long = "/srv/lab/instruments/mass-spectrometry/orbitrap-exploris-480/licences/orbitrap-sync.lic";

  it("cuts a long path at its start to fit its line and keeps the whole path for the tooltip above it", async () => {
    vi.useFakeTimers();
    render(
      <ChakraProvider value={system}>
        <PathText path={long} none="No file selected" tooltipPlacement="top" />
      </ChakraProvider>,
    );
    const shown = screen.getByText(/orbitrap-sync\.lic$/);
    expect(shown.textContent).toBe(`…${long.slice(-39)}`);

    fireEvent.pointerMove(shown, { pointerType: "mouse" });
    await act(() => vi.advanceTimersByTimeAsync(1000));
    const tooltip = screen.getByRole("tooltip");
    expect(tooltip).toHaveTextContent(long);
    expect(tooltip).toHaveAttribute("data-placement", "top");
  });

  it("shows a path that fits whole, and a muted text for none", () => {
    const { rerender } = render(
      <ChakraProvider value={system}>
        <PathText path="/lab/sync.lic" none="No file selected" />
      </ChakraProvider>,
    );
    expect(screen.getByText("/lab/sync.lic")).toBeInTheDocument();
    rerender(
      <ChakraProvider value={system}>
        <PathText path={null} none="No file selected" />
      </ChakraProvider>,
    );
    expect(screen.getByText("No file selected")).toBeInTheDocument();
  });
});
