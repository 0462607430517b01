// Pure parts of the manual-upload drop zone.
import type { Position } from "../ipc";
import type { DaemonProgress } from "../types";

export interface ZoneBox {
  left: number;
  top: number;
  right: number;
  bottom: number;
  width: number;
}

/** Whether a drop position in physical pixels lies on the zone (edges included). */
export function hitTest(box: ZoneBox | null | undefined, position: Position, devicePixelRatio?: number): boolean {
  if (!box || box.width === 0) return false;
  const ratio = devicePixelRatio && Number.isFinite(devicePixelRatio) && devicePixelRatio > 0 ? devicePixelRatio : 1;
  const x = position.x / ratio;
  const y = position.y / ratio;
  return box.left <= x && x <= box.right && box.top <= y && y <= box.bottom;
}

/** The last component of each dragged path; back slashes count as separators too. */
export function draggedNames(paths: string[]): string[] {
  return paths.map((path) => {
    const parts = path.split(/[\\/]/).filter((part) => part !== "");
    return parts.length > 0 ? parts[parts.length - 1] : path;
  });
}

export function seedProgress(p: Pick<DaemonProgress, "seed_total" | "seed_queued">): { done: number; percent: number } {
  const total = p.seed_total;
  const done = Math.min(total, Math.max(0, total - p.seed_queued));
  const percent = total === 0 ? 0 : Math.round((done / total) * 100);
  return { done, percent };
}

export function queueOf(p: Pick<DaemonProgress, "queued" | "manual_pending">): number {
  return p.queued + p.manual_pending;
}
