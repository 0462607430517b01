// Records the core answers with, as the page reads them.

export interface ApiKeyStatus {
  has_key: boolean;
  hint: string | null;
  persisted: boolean;
  warning: string | null;
}

export interface ExperimentDetails {
  id: string;
  title: string | null;
  laboratoryCode: string | null;
}

export interface Destination {
  expId: string;
  details: ExperimentDetails;
}

export interface DaemonProgress {
  queued: number;
  ready: boolean;
  ready_note: string | null;
  auto_sync_running: boolean;
  is_seeding: boolean;
  seed_total: number;
  seed_queued: number;
  manual_pending: number;
  staging_error: string | null;
  engine_error: string | null;
  current_file: string | null;
  upload_rate_bps: number | null;
  upload_rate_unavailable: boolean;
  files_total?: number;
  files_done?: number;
  bytes_total?: number;
  bytes_done?: number;
}

/** The parts of the agent access snapshot that both views share. */
export interface AgentStatus {
  enabled: boolean;
  needs_attention: boolean;
  sign_in_expired: boolean;
  call_in_flight: boolean;
  [field: string]: unknown;
}

export type AccessMode = "read_only" | "read_write";
export type ToolClass = "read" | "write_reversible" | "always_confirm";
export type AuditDecision = "auto_approved" | "refused" | "approved" | "denied" | "timed_out";

export interface AgentClient {
  name: string;
  session: string;
  since_ms: number;
}

export interface RecentCall {
  ts: string;
  tool: string;
  decision: AuditDecision;
  duration_ms: number;
}

export interface AgentIdentity {
  user_email: string | null;
  user_expires_ms: number | null;
  lab_key_hint: string | null;
  lab_code: string | null;
}

export interface PreflightSummary {
  results: unknown[];
  degraded: string[];
  core_failed: boolean;
  inconclusive: boolean;
}

export interface PendingConfirmation {
  id: number;
  tool: string;
  class: ToolClass;
  args: unknown;
  client: string | null;
  expires_at_ms: number;
}

/** The whole agent access snapshot, as the agent view reads it. */
export interface AgentSnapshot extends AgentStatus {
  address: string | null;
  endpoint_path: string | null;
  shim_path: string | null;
  on_since_ms: number | null;
  clients: AgentClient[];
  calls_today: number;
  recent: RecentCall[];
  mode: AccessMode;
  ever_enabled: boolean;
  identity: AgentIdentity;
  preflight: PreflightSummary | null;
  pending: PendingConfirmation | null;
}

export type AgentState = "off" | "idle" | "working" | "attention";
