// The views learn about the core by asking it every second: at once, then on a timer that does not
// wait for the previous answer. Failures are skipped; answers that arrive after the poll stopped or
// started again are dropped.
import { useEffect, useRef } from "react";
import { invoke } from "./ipc";

export const POLL_MS = 1000;

/** Polls a command while mounted, and starts again with an immediate call when `restartOn` changes. */
export function usePoll<T>(command: string, onAnswer: (answer: T) => void, restartOn: unknown = null): void {
  const handler = useRef(onAnswer);
  handler.current = onAnswer;
  useEffect(() => {
    let live = true;
    const tick = () => {
      invoke<T>(command)
        .then((answer) => {
          if (live) handler.current(answer);
        })
        .catch(() => {});
    };
    tick();
    const timer = setInterval(tick, POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [command, restartOn]);
}
