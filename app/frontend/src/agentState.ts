// The agent-state poll that shows agent access in the main view's chip and status bar.
import { usePoll } from "./poll";
import { useAppStore } from "./store";
import type { AgentState, AgentStatus } from "./types";

export function agentStateOf(status: AgentStatus): AgentState {
  if (!status.enabled) return "off";
  if (status.needs_attention || status.sign_in_expired) return "attention";
  if (status.call_in_flight) return "working";
  return "idle";
}

export function useAgentStatePoll(): void {
  const setAgentState = useAppStore((s) => s.setAgentState);
  usePoll<AgentStatus>("agent_state", (status) => setAgentState(agentStateOf(status)));
}
