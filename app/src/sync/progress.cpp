#include "sync/progress.hpp"
#include "sync/saturating.hpp"

#include "sync/log_readback.hpp"
#include "sync/seams.hpp"
#include "sync/staging_entries.hpp"
#include "sync/state_lock.hpp"
#include "records/json_members.hpp"

namespace velquin {

namespace {

std::uint64_t outstanding(const AppStateRecord& s) {
  return s.seed_staged > s.seed_total ? 0 : s.seed_total - s.seed_staged;
}

bool engine_running(AppStateRecord& s) {
  return s.engine_child && engine_seams().child_state(*s.engine_child) == platform::ChildProcess::State::running;
}

void copy_batch(DaemonProgress& p, const AppStateRecord& s) {
  p.files_total = s.files_total;
  p.files_done = s.files_done;
  p.bytes_total = s.bytes_total;
  p.bytes_done = s.bytes_done;
}

}  // namespace

nlohmann::ordered_json daemon_progress_json(const DaemonProgress& p) {
  nlohmann::ordered_json j;
  j["queued"] = p.queued;
  j["ready"] = p.ready;
  j["ready_note"] = p.ready_note;
  j["auto_sync_running"] = p.auto_sync_running;
  j["is_seeding"] = p.is_seeding;
  j["seed_total"] = p.seed_total;
  j["seed_queued"] = p.seed_queued;
  j["manual_pending"] = p.manual_pending;
  j["staging_error"] = p.staging_error;
  j["engine_error"] = p.engine_error;
  j["current_file"] = p.current_file;
  j["upload_rate_bps"] = p.upload_rate_bps;
  j["upload_rate_unavailable"] = p.upload_rate_unavailable;
  j["files_total"] = p.files_total;
  j["files_done"] = p.files_done;
  j["bytes_total"] = p.bytes_total;
  j["bytes_done"] = p.bytes_done;
  return j;
}

DaemonProgress restarting_progress(AppStateRecord& s, std::uint64_t queued) {
  DaemonProgress p;
  p.queued = queued;
  p.ready = false;
  p.ready_note = "Restarting the upload service\u2026";
  p.auto_sync_running = s.auto_sync_running;
  p.is_seeding = s.is_seeding;
  p.seed_total = s.seed_total;
  p.seed_queued = saturating_add(queued, outstanding(s));
  p.manual_pending = s.manual_pending;
  p.staging_error = s.staging_error;
  p.engine_error = engine_error_from_log(s);
  copy_batch(p, s);
  return p;
}

DaemonProgress engine_status_texts(AppStateRecord& s) {
  DaemonProgress p;
  p.ready_note = engine_status_text(s, false);
  p.manual_pending = s.manual_pending;
  p.engine_error = engine_error_from_log(s);
  return p;
}

DaemonProgress get_daemon_progress(AppState& state) {
  StateLock lock(state);
  auto counted = [&lock](const std::optional<std::filesystem::path>& raw) {
    lock.unlock();
    const std::uint64_t n = raw ? count_files_in(*raw) : 0;
    lock.relock();
    return n;
  };
  if (lock->engine_gate != EngineGate::Idle) {
    const std::uint64_t queued = counted(lock->engine_raw_dir);
    return restarting_progress(*lock, queued);
  }
  const bool running = engine_running(*lock);
  if (lock->auto_sync_running) {
    if (!running) return engine_status_texts(*lock);
    DaemonProgress p;
    p.ready = lock->handshake_done && running;
    p.ready_note = engine_status_text(*lock, p.ready);
    p.auto_sync_running = true;
    p.is_seeding = lock->is_seeding;
    p.seed_total = lock->seed_total;
    p.seed_queued = outstanding(*lock);
    p.manual_pending = lock->manual_pending;
    p.staging_error = lock->staging_error;
    p.engine_error = engine_error_from_log(*lock);
    p.current_file = current_file_and_rate(*lock, false).current_file;
    return p;
  }
  const bool ready = lock->handshake_done && running;
  const std::uint64_t queued = counted(lock->engine_raw_dir);
  if (lock->engine_gate != EngineGate::Idle) return restarting_progress(*lock, queued);
  const bool idle = queued == 0 && lock->manual_pending == 0 && !lock->is_seeding;
  const FileAndRate fr = current_file_and_rate(*lock, idle);
  DaemonProgress p;
  p.queued = queued;
  p.ready = ready;
  p.ready_note = engine_status_text(*lock, ready);
  p.is_seeding = lock->is_seeding;
  p.seed_total = lock->seed_total;
  p.seed_queued = saturating_add(queued, outstanding(*lock));
  p.manual_pending = lock->manual_pending;
  p.staging_error = lock->staging_error;
  p.engine_error = engine_error_from_log(*lock);
  p.current_file = fr.current_file;
  p.upload_rate_bps = fr.upload_rate_bps;
  p.upload_rate_unavailable = fr.upload_rate_unavailable;
  copy_batch(p, *lock);
  return p;
}

}  // namespace velquin
