// The only place where the page talks to the core: the framework's main-world shim for commands,
// the dialog and shell plugins, and the native drag-and-drop events. Tests replace this module.

interface IpcShim {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: { event: string; id: number; payload: unknown }) => void): Promise<() => void>;
  emit(event: string, payload?: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    __FW_IPC__?: IpcShim;
  }
}

function shim(): IpcShim {
  const ipc = window.__FW_IPC__;
  if (!ipc) throw new Error("The page is not running inside the desktop program.");
  return ipc;
}

/** Calls a front-end command; resolves with its JSON answer, rejects with its string or object. */
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return shim().invoke(cmd, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

export interface PickOptions {
  multiple: boolean;
  directory: boolean;
  title: string;
}

/** The file or folder picker. Resolves with the chosen path, or null when nothing was chosen. */
export async function pickPath(options: PickOptions): Promise<string | null> {
  const chosen = await invoke<unknown>("plugin:dialog|open", { options: Object.freeze({ ...options }) });
  return typeof chosen === "string" ? chosen : null;
}

/** Opens a web page in the system's browser (only the addresses of the shell plugin's scope). */
export async function openPage(address: string): Promise<void> {
  await invoke<unknown>("plugin:shell|open", { path: address });
}

export interface Position {
  x: number;
  y: number;
}

export type DragDropEvent =
  | { type: "enter"; paths: string[]; position: Position }
  | { type: "over"; position: Position }
  | { type: "drop"; paths: string[]; position: Position }
  | { type: "leave" };

const DRAG_EVENTS = {
  "fw://drag-enter": "enter",
  "fw://drag-over": "over",
  "fw://drag-drop": "drop",
  "fw://drag-leave": "leave",
} as const;

// A listener is handed {event, id, payload}.
function payloadOf(event: unknown): Record<string, unknown> {
  const payload = event !== null && typeof event === "object" ? (event as { payload?: unknown }).payload : undefined;
  return payload !== null && typeof payload === "object" ? (payload as Record<string, unknown>) : {};
}

function positionOf(value: unknown): Position {
  const p = value !== null && typeof value === "object" ? (value as Record<string, unknown>) : {};
  return { x: Number(p.x), y: Number(p.y) };
}

function pathsOf(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((p): p is string => typeof p === "string") : [];
}

function toDragDropEvent(type: (typeof DRAG_EVENTS)[keyof typeof DRAG_EVENTS], raw: unknown): DragDropEvent {
  const payload = payloadOf(raw);
  switch (type) {
    case "enter":
      return { type, paths: pathsOf(payload.paths), position: positionOf(payload.position) };
    case "over":
      return { type, position: positionOf(payload.position) };
    case "drop":
      return { type, paths: pathsOf(payload.paths), position: positionOf(payload.position) };
    case "leave":
      return { type };
  }
}

/** Listens to the window's native drag and drop; resolves with the function that stops listening. */
export async function onDragDrop(handler: (event: DragDropEvent) => void): Promise<() => void> {
  const ipc = shim();
  const results = await Promise.allSettled(
    Object.entries(DRAG_EVENTS).map(([name, type]) => ipc.listen(name, (raw) => handler(toDragDropEvent(type, raw)))),
  );
  const unlisteners = results.flatMap((r) => (r.status === "fulfilled" ? [r.value] : []));
  const stop = () => unlisteners.forEach((unlisten) => unlisten());
  const failed = results.find((r): r is PromiseRejectedResult => r.status === "rejected");
  if (failed) {
    stop();
    throw failed.reason;
  }
  return stop;
}
