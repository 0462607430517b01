import type { AgentSnapshot } from "../types";

/** Agent access switched on and listening, with nobody signed in and nothing called, with the given changes. */
export function snapshotOf(change: Partial<AgentSnapshot> = {}): AgentSnapshot {
  return {
    enabled: true,
    address: "127.0.0.1:41234",
    endpoint_path: "/home/u/.local/share/app/mcp/endpoint.json",
    shim_path: "/opt/velquin/velquin-mcp",
    on_since_ms: null,
    clients: [],
    calls_today: 0,
    recent: [],
    call_in_flight: false,
    needs_attention: false,
    mode: "read_only",
    ever_enabled: true,
    sign_in_expired: false,
    identity: { user_email: null, user_expires_ms: null, lab_key_hint: null, lab_code: null },
    preflight: null,
    pending: null,
    ...change,
  };
}
