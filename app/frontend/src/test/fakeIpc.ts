// Stands in for src/ipc.ts: a scripted core. Tests answer commands by name, see every call made,
// and fire the window's drag-and-drop events.
import { vi } from "vitest";
import type { DragDropEvent, PickOptions } from "../ipc";

type Handler = (args: Record<string, unknown>) => unknown;

const handlers = new Map<string, Handler>();
const dragListeners = new Set<(event: DragDropEvent) => void>();

export const invoke = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
  const handler = handlers.get(cmd);
  if (!handler) throw `Command ${cmd} not found`;
  return handler(args);
});

export const pickPath = vi.fn(async (options: PickOptions): Promise<string | null> => {
  const chosen = await invoke("plugin:dialog|open", { options });
  return typeof chosen === "string" ? chosen : null;
});

export const openPage = vi.fn(async (address: string) => {
  await invoke("plugin:shell|open", { path: address });
});

export const onDragDrop = vi.fn(async (handler: (event: DragDropEvent) => void) => {
  dragListeners.add(handler);
  return () => {
    dragListeners.delete(handler);
  };
});

export const core = {
  /** Answers a command: a function of its arguments, whose throw is the rejection. */
  on(cmd: string, handler: Handler) {
    handlers.set(cmd, handler);
  },
  /** Answers a command with a fixed value. */
  answer(cmd: string, value: unknown) {
    handlers.set(cmd, () => value);
  },
  /** Rejects a command with a fixed value (a string or an error record). */
  reject(cmd: string, value: unknown) {
    handlers.set(cmd, () => {
      throw value;
    });
  },
  /** The argument objects of every call of a command so far. */
  calls(cmd: string): Record<string, unknown>[] {
    return invoke.mock.calls.filter(([name]) => name === cmd).map(([, args]) => args ?? {});
  },
  drag(event: DragDropEvent) {
    dragListeners.forEach((listener) => listener(event));
  },
  reset() {
    handlers.clear();
    dragListeners.clear();
    invoke.mockClear();
    pickPath.mockClear();
    openPage.mockClear();
    onDragDrop.mockClear();
  },
};
