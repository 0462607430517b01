import type { DaemonProgress } from "../types";

/** An engine that is ready and has nothing to do, with the given changes. */
export function progressOf(change: Partial<DaemonProgress> = {}): DaemonProgress {
  return {
    queued: 0,
    ready: true,
    ready_note: null,
    auto_sync_running: false,
    is_seeding: false,
    seed_total: 0,
    seed_queued: 0,
    manual_pending: 0,
    staging_error: null,
    engine_error: null,
    current_file: null,
    upload_rate_bps: null,
    upload_rate_unavailable: false,
    files_total: 0,
    files_done: 0,
    bytes_total: 0,
    bytes_done: 0,
    ...change,
  };
}
