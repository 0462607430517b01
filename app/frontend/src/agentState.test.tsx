import { act, renderHook } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { agentStateOf, useAgentStatePoll } from "./agentState";
import { sameAnswer } from "./poll";
import { useAppStore } from "./store";
import { WHOLE_SECOND } from "./test/clock";
import { core } from "./test/fakeIpc";
import type { AgentStatus } from "./types";

vi.mock("./ipc", () => import("./test/fakeIpc"));

const status = (change: Partial<AgentStatus>): AgentStatus => ({
  enabled: true,
  needs_attention: false,
  sign_in_expired: false,
  call_in_flight: false,
  ...change,
});

describe("agentStateOf", () => {
  it.each([
    [{ enabled: false, needs_attention: true, call_in_flight: true }, "off"],
    [{ needs_attention: true, call_in_flight: true }, "attention"],
    [{ sign_in_expired: true }, "attention"],
    [{ call_in_flight: true }, "working"],
    [{}, "idle"],
  ])("%o gives %s", (change, expected) => {
    expect(agentStateOf(status(change))).toBe(expected);
  });
});

describe("useAgentStatePoll", () => {
  beforeEach(() => {
    core.reset();
    vi.useFakeTimers({ now: WHOLE_SECOND });
  });

  it("asks at once and every second, ignores failures and stops at unmount", async () => {
    core.answer("agent_state", status({ call_in_flight: true }));
    const { unmount } = renderHook(() => useAgentStatePoll());
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(core.calls("agent_state")).toHaveLength(1);
    expect(useAppStore.getState().agentState).toBe("working");

    core.reject("agent_state", "offline");
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(core.calls("agent_state")).toHaveLength(2);
    expect(useAppStore.getState().agentState).toBe("working");

    let answer!: (value: AgentStatus) => void;
    core.on("agent_state", () => new Promise<AgentStatus>((resolve) => (answer = resolve)));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    unmount();
    await act(async () => answer(status({ enabled: false })));
    expect(useAppStore.getState().agentState).toBe("working");

    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(core.calls("agent_state")).toHaveLength(3);
  });
});

describe("sameAnswer", () => {
  const progress = { queued: 0, ready: false, ready_note: null as string | null, upload_rate_bps: 12.5 };

  it.each([
    ["no earlier answer", null, progress, false],
    ["the same values in a new object", { ...progress }, progress, true],
    ["one value changed", { ...progress, queued: 1 }, progress, false],
    ["null against a text", { ...progress, ready_note: "Preparing" }, progress, false],
    ["a member more", { ...progress, files_total: 3 }, progress, false],
    ["a member less", { queued: 0, ready: false, ready_note: null }, progress, false],
    ["NaN against NaN", { ...progress, upload_rate_bps: NaN }, { ...progress, upload_rate_bps: NaN }, true],
    ["a nested object is not looked into", { ...progress, nested: {} }, { ...progress, nested: {} }, false],
  ])("%s", (_, last, next, same) => {
    expect(sameAnswer(last as Record<string, unknown> | null, next as Record<string, unknown>)).toBe(same);
  });
});
