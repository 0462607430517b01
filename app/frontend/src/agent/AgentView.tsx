// What the agent window shows.
export function AgentView() {
  return null;
}
