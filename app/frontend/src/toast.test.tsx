import { ChakraProvider } from "@chakra-ui/react";
import { act, render, renderHook, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { system } from "./theme";
import { TOAST_DURATION_MS, Toaster, showToast, toaster, useErrorToast } from "./toast";

describe("useErrorToast", () => {
  beforeEach(() => {
    toaster.remove();
  });

  it("shows a text once until the message has been empty in between", async () => {
    const create = vi.spyOn(toaster, "create");
    const update = vi.spyOn(toaster, "update");
    const shown = () => create.mock.calls.length + update.mock.calls.length;
    const hook = renderHook(({ message }) => useErrorToast(message, "config-error"), {
      initialProps: { message: "API key is empty." as string | null },
    });
    const rerender = async (props: { message: string | null }) => {
      hook.rerender(props);
      await act(async () => {});
    };
    await act(async () => {});
    await rerender({ message: "API key is empty." });
    expect(shown()).toBe(1);

    toaster.remove("config-error");
    await rerender({ message: "API key is empty." });
    expect(shown()).toBe(1);

    await rerender({ message: null });
    await rerender({ message: "API key is empty." });
    expect(shown()).toBe(2);

    await rerender({ message: "Tessara cannot be reached." });
    expect(shown()).toBe(3);
    expect(toaster.getVisibleToasts()).toEqual([
      expect.objectContaining({ id: "config-error", type: "error", closable: true, description: "Tessara cannot be reached." }),
    ]);
    create.mockRestore();
    update.mockRestore();
  });

  it("keeps one toast per id, updated in place with its full time again", async () => {
    render(
      <ChakraProvider value={system}>
        <Toaster />
      </ChakraProvider>,
    );
    act(() => showToast("first", "source-error", "error"));
    act(() => showToast("second", "source-error", "warning"));
    act(() => showToast("other", "daemon-error", "error"));

    const visible = toaster.getVisibleToasts();
    expect(visible.map((t) => [t.id, t.description, t.type])).toEqual([
      ["daemon-error", "other", "error"],
      ["source-error", "second", "warning"],
    ]);
    expect(Math.abs((visible[1].duration ?? 0) - TOAST_DURATION_MS)).toBeLessThanOrEqual(1);
    expect(await screen.findByText("second")).toBeInTheDocument();
    expect(screen.queryByText("first")).not.toBeInTheDocument();
  });
});
