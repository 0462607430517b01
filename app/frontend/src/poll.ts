// The views learn about the core by asking it every second: at once, then on a timer that does not
// wait for the previous answer. Failures are skipped unless the caller takes them; answers that
// arrive after the poll stopped or started again are dropped.
//
// Every poll of every window ticks on the clock's whole seconds. Polls started at different moments
// (a window opened later, a view mounted later) would each wake the page's process, the program
// and the bridge between them at a moment of their own; on the same beat they share one wake-up.
import { useEffect, useRef } from "react";
import { invoke } from "./ipc";

export const POLL_MS = 1000;

/**
 * How long from `now` (ms of the clock) to the next tick: the next whole period of the clock, at
 * least half a period away, so that a timer that fires a little early or late neither ticks twice
 * in a row nor skips a beat.
 */
export function untilNextTick(now: number): number {
  const wait = POLL_MS - (((now % POLL_MS) + POLL_MS) % POLL_MS);
  return wait < POLL_MS / 2 ? wait + POLL_MS : wait;
}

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
    // The last answer: one that holds the same values reaches the handler as this same object, so
    // that a view keeping it in its state (React bails out on an identical value) or comparing it
    // by reference draws nothing again for a poll that changed nothing.
    let last: T | undefined;
    const tick = () => {
      invoke<T>(command)
        .then((answer) => {
          if (!live) return;
          if (last === undefined || !sameValue(last, answer)) last = answer;
          handler.current(last);
        })
        .catch((error: unknown) => {
          if (live) failure.current?.(error);
        });
    };
    let timer: ReturnType<typeof setTimeout>;
    const schedule = () => {
      timer = setTimeout(() => {
        tick();
        schedule();
      }, untilNextTick(Date.now()));
    };
    tick();
    schedule();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [command, restartOn]);
}

/** Whether two answers of the core (JSON values) are equal, at every depth. */
export function sameValue(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  const keys = Object.keys(y);
  if (keys.length !== Object.keys(x).length) return false;
  return keys.every((key) => Object.prototype.hasOwnProperty.call(x, key) && sameValue(x[key], y[key]));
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
