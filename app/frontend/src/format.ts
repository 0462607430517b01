// Texts the views build from core values.

/** The text shown for any rejection or exception. */
export function messageOf(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error && error.message) return error.message;
  if (error !== null && typeof error === "object") {
    const message = (error as { message?: unknown }).message;
    if (typeof message === "string" && message !== "") return message;
  }
  return String(error);
}

const RATE_UNITS = ["B/s", "KB/s", "MB/s", "GB/s", "TB/s"];

export function formatRate(bytesPerSecond: number): string {
  if (!Number.isFinite(bytesPerSecond) || bytesPerSecond <= 0) return `0 ${RATE_UNITS[0]}`;
  let value = bytesPerSecond;
  let unit = 0;
  while (value >= 1000 && unit < RATE_UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return `${value.toFixed(unit === 0 ? 0 : 1)} ${RATE_UNITS[unit]}`;
}

/** Keeps the end of a text, which is the telling part of a path. Counts code points, not halves. */
export function truncateStart(text: string, max: number): string {
  if (max <= 0) return "";
  const chars = Array.from(text);
  if (chars.length <= max) return text;
  if (max === 1) return "…";
  return `…${chars.slice(chars.length - (max - 1)).join("")}`;
}

/** Local hours and minutes of an instant in ms since 1970; empty for an invalid instant. */
export function formatClock(ms: number): string {
  if (typeof ms !== "number") return "";
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return "";
  return date.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
}
