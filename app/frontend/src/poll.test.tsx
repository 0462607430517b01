import { act, render } from "@testing-library/react";
import { memo, useState } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { sameValue, untilNextTick, usePoll } from "./poll";
import { WHOLE_SECOND } from "./test/clock";
import { core } from "./test/fakeIpc";

vi.mock("./ipc", () => import("./test/fakeIpc"));

describe("sameValue", () => {
  it.each([
    [{ a: 1, b: [1, { c: "x" }] }, { b: [1, { c: "x" }], a: 1 }, true],
    [{ a: 1, b: [1, { c: "x" }] }, { a: 1, b: [1, { c: "y" }] }, false],
    [{ a: 1 }, { a: 1, b: undefined }, false],
    [{ a: undefined }, { b: undefined }, false],
    [[1, 2], { 0: 1, 1: 2 }, false],
    [[1, 2], [1, 2, 3], false],
    [null, {}, false],
    [null, null, true],
    ["1", 1, false],
  ])("%o and %o: %s", (a, b, expected) => {
    expect(sameValue(a, b)).toBe(expected);
  });
});

describe("untilNextTick", () => {
  it.each([
    [0, 1000],
    [1, 999],
    [499, 501],
    [500, 500],
    [501, 1499],
    // A timer that fired a little early waits for the beat after next rather than ticking twice.
    [999, 1001],
    [1_700_000_000_250, 750],
    [-250, 1250],
  ])("at %d waits %d ms", (now, wait) => {
    expect(untilNextTick(now)).toBe(wait);
  });
});

describe("usePoll", () => {
  beforeEach(() => {
    core.reset();
    vi.useFakeTimers({ now: WHOLE_SECOND });
  });

  it("hands an answer that repeats the last one's values over as the same object, so a view keeping it draws nothing again", async () => {
    let value: unknown = { enabled: true, activity: [{ tool: "list", at: 1 }] };
    // Every answer is a new object, as the page's bridge makes one from each answer's text.
    core.on("state", () => JSON.parse(JSON.stringify(value)));
    const seen: unknown[] = [];
    let draws = 0;
    // What the view draws from the answer; React may still call the view itself before it bails out.
    const Body = memo(function Body({ answer }: { answer: unknown }) {
      draws += answer === null ? 0 : 1;
      return null;
    });
    function View() {
      const [answer, keep] = useState<unknown>(null);
      usePoll<unknown>("state", (next) => {
        seen.push(next);
        keep(next);
      });
      return <Body answer={answer} />;
    }
    render(<View />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    const drawn = draws;
    expect(drawn).toBe(1);

    await act(() => vi.advanceTimersByTimeAsync(4000));
    expect(seen).toHaveLength(5);
    expect(seen.every((answer) => answer === seen[0])).toBe(true);
    expect(draws).toBe(drawn);

    value = { enabled: true, activity: [{ tool: "list", at: 2 }] };
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(seen).toHaveLength(6);
    expect(seen[5]).not.toBe(seen[0]);
    expect(seen[5]).toEqual(value);
    expect(draws).toBe(drawn + 1);
  });

  it("ticks on the clock's whole seconds, so polls started at different moments share their beat", async () => {
    const asked: Array<[string, number]> = [];
    core.on("first", () => asked.push(["first", Date.now() - WHOLE_SECOND]));
    core.on("second", () => asked.push(["second", Date.now() - WHOLE_SECOND]));
    function View({ command }: { command: string }) {
      usePoll<unknown>(command, () => undefined);
      return null;
    }
    render(<View command="first" />);
    await act(() => vi.advanceTimersByTimeAsync(1300));
    render(<View command="second" />);
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(asked).toEqual([
      ["first", 0],
      ["first", 1000],
      ["second", 1300],
      ["first", 2000],
      ["second", 2000],
      ["first", 3000],
      ["second", 3000],
    ]);
  });
});
