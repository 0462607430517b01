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

export type AgentState = "off" | "idle" | "working" | "attention";
