// The agent-state poll that shows agent access in the main view's chip and status bar.
import { useEffect } from "react";
import { invoke } from "./ipc";
import { useAppStore } from "./store";
import type { AgentState, AgentStatus } from "./types";

export const AGENT_POLL_MS = 1000;

export function agentStateOf(status: AgentStatus): AgentState {
  if (!status.enabled) return "off";
  if (status.needs_attention || status.sign_in_expired) return "attention";
  if (status.call_in_flight) return "working";
  return "idle";
}

export function useAgentStatePoll(): void {
  const setAgentState = useAppStore((s) => s.setAgentState);
  useEffect(() => {
    let live = true;
    const tick = () => {
      invoke<AgentStatus>("agent_state")
        .then((status) => {
          if (live) setAgentState(agentStateOf(status));
        })
        .catch(() => {});
    };
    tick();
    const timer = setInterval(tick, AGENT_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [setAgentState]);
}
