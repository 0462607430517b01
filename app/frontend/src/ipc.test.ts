import { afterEach, describe, expect, it, vi } from "vitest";
import { invoke, onDragDrop, openPage, pickPath, type DragDropEvent } from "./ipc";

type Listener = (event: { event: string; id: number; payload: unknown }) => void;

function installShim(answer: (cmd: string, args: Record<string, unknown>) => unknown) {
  const listeners = new Map<string, Listener>();
  const unlistened: string[] = [];
  const shim = {
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => answer(cmd, args)),
    listen: vi.fn(async (event: string, handler: Listener) => {
      listeners.set(event, handler);
      return () => {
        unlistened.push(event);
      };
    }),
    emit: vi.fn(async () => null),
  };
  window.__FW_IPC__ = shim;
  const fire = (event: string, payload: unknown) => listeners.get(event)?.({ event, id: 1, payload });
  return { shim, fire, unlistened };
}

afterEach(() => {
  delete window.__FW_IPC__;
});

describe("the core seam", () => {
  it("passes commands through and rejects without the desktop program", async () => {
    const { shim } = installShim((cmd) => (cmd === "get_license_path" ? "/a.lic" : null));
    await expect(invoke("get_license_path")).resolves.toBe("/a.lic");
    expect(shim.invoke).toHaveBeenCalledWith("get_license_path", {});
    delete window.__FW_IPC__;
    await expect(invoke("get_license_path")).rejects.toThrow("not running inside the desktop program");
  });

  it("calls the plugins with frozen picker options and the page address", async () => {
    const { shim } = installShim((cmd) => (cmd === "plugin:dialog|open" ? "/lab/x.lic" : null));
    await expect(pickPath({ multiple: false, directory: false, title: "Select license file" })).resolves.toBe("/lab/x.lic");
    const [, args] = shim.invoke.mock.calls[0];
    expect(args).toEqual({ options: { multiple: false, directory: false, title: "Select license file" } });
    expect(Object.isFrozen(args.options)).toBe(true);

    await openPage("https://help.example/en/article/x");
    expect(shim.invoke).toHaveBeenLastCalledWith("plugin:shell|open", { path: "https://help.example/en/article/x" });
  });

  it.each([[null], [["/a", "/b"]], [{}]])("takes a picker answer of %j as nothing chosen", async (answer) => {
    installShim(() => answer);
    await expect(pickPath({ multiple: false, directory: true, title: "Select local root path" })).resolves.toBeNull();
  });

  it("turns the four drag-and-drop events into one stream and stops listening to all of them", async () => {
    const { fire, unlistened } = installShim(() => null);
    const seen: DragDropEvent[] = [];
    const stop = await onDragDrop((event) => seen.push(event));
    fire("fw://drag-enter", { paths: ["/a.raw", 7], position: { x: 10, y: 20 } });
    fire("fw://drag-over", { position: { x: 11, y: 21 } });
    fire("fw://drag-drop", { paths: ["/a.raw"], position: { x: 12, y: 22 } });
    fire("fw://drag-leave", {});
    expect(seen).toEqual([
      { type: "enter", paths: ["/a.raw"], position: { x: 10, y: 20 } },
      { type: "over", position: { x: 11, y: 21 } },
      { type: "drop", paths: ["/a.raw"], position: { x: 12, y: 22 } },
      { type: "leave" },
    ]);
    stop();
    expect(unlistened.sort()).toEqual(["fw://drag-drop", "fw://drag-enter", "fw://drag-leave", "fw://drag-over"]);
  });
});
