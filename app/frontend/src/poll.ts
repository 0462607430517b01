// The views learn about the core by asking it every second: at once, then on a timer that does not
// wait for the previous answer. Failures are skipped unless the caller takes them; answers that
// arrive after the poll stopped or started again are dropped.
import { useEffect, useRef } from "react";
import { invoke } from "./ipc";

export const POLL_MS = 1000;

/** Polls a command while mounted, and starts again with an immediate call when `restartOn` changes. */
export function usePoll<T>(
  command: string,
  onAnswer: (answer: T) => void,
  restartOn: unknown = null,
  onFailure?: (error: unknown) => void,
): void {
  const handler = useRef(onAnswer);
  handler.current = onAnswer;
  const failure = useRef(onFailure);
  failure.current = onFailure;
  useEffect(() => {
    let live = true;
    const tick = () => {
      invoke<T>(command)
        .then((answer) => {
          if (live) handler.current(answer);
        })
        .catch((error: unknown) => {
          if (live) failure.current?.(error);
        });
    };
    tick();
    const timer = setInterval(tick, POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [command, restartOn]);
}

/**
 * Whether an answer holds the same values as the last one, member by member. A view that keeps the
 * last answer keeps the old object when nothing changed, so an idle poll redraws nothing.
 */
export function sameAnswer<T extends object>(last: T | null, next: T): boolean {
  if (last === null) return false;
  const a = last as Record<string, unknown>;
  const b = next as Record<string, unknown>;
  const keys = Object.keys(b);
  return keys.length === Object.keys(a).length && keys.every((key) => Object.is(a[key], b[key]));
}
