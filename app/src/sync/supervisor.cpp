#include "sync/supervisor.hpp"

#include "core/background.hpp"
#include "sync/saturating.hpp"

#include <system_error>

#include "sync/engine_config.hpp"
#include "sync/engine_gate.hpp"
#include "sync/engine_launch.hpp"
#include "sync/log_readback.hpp"
#include "sync/seams.hpp"
#include "sync/session.hpp"
#include "sync/staging_entries.hpp"
#include "sync/state_lock.hpp"
#include "sync/sweep.hpp"
#include "sync/uploader_log.hpp"

namespace velquin {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ChildState = platform::ChildProcess::State;

namespace {

void delete_config(AppStateRecord& state) {
  if (auto config = std::exchange(state.engine_config_path, std::nullopt)) {
    std::error_code ec;
    fs::remove(*config, ec);
  }
}

// Gives false when the step must end because the gate moved while the lock was free.
bool sample_io(StateLock& lock) {
  const EngineSeams& seams = engine_seams();
  if (lock->last_io_sample_at && seams.now() - *lock->last_io_sample_at < 1s) return true;
  std::optional<std::uint32_t> pid;
  if (lock->engine_child) pid = static_cast<std::uint32_t>(lock->engine_child->pid());
  lock->last_io_sample_at = seams.now();
  std::optional<std::uint64_t> count;
  lock.unlock();
  if (pid) count = seams.probe_engine_writes(*pid);
  lock.relock();
  if (lock->engine_gate != EngineGate::Idle) return false;
  lock->upload_rate_unavailable = pid.has_value() && !count.has_value();
  std::optional<std::uint64_t> sample;
  auto& base = lock->io_baseline;
  if (!pid) {
    base = {};
  } else if (base.pid != pid) {
    base = {count, pid};
  } else if (count) {
    if (base.write_count && *count >= *base.write_count) sample = *count - *base.write_count;
    base.write_count = count;
  }
  const Instant t = seams.now();
  if (sample) lock->io_samples.push_back({t, *sample});
  prune_io_samples(lock->io_samples, t);
  return true;
}

bool track_staging(StateLock& lock) {
  if (!lock->engine_raw_dir) return true;
  const fs::path folder = *lock->engine_raw_dir;
  auto previous = std::exchange(lock->staging_listing, std::nullopt);
  lock.unlock();
  StagedFiles current = list_staged_files(folder);
  std::uint64_t departed = 0, departed_bytes = 0;
  if (previous) {
    departed = count_staged_matching(previous->files, current);
    departed_bytes = sum_staged_matching(previous->files, current);
  }
  lock.relock();
  if (lock->engine_gate != EngineGate::Idle) return false;
  if (previous) {
    lock->bytes_done = std::min(saturating_add(lock->bytes_done, departed_bytes), lock->bytes_total);
    if (departed > 0) lock->files_done = std::min(saturating_add(lock->files_done, departed), lock->files_total);
  }
  const Instant t = engine_seams().now();
  prune_io_samples(lock->io_samples, t);
  lock->staging_listing = StagingListing{t, std::move(current)};
  return true;
}

bool child_exited(AppStateRecord& state) {
  return state.engine_child && engine_seams().child_state(*state.engine_child) == ChildState::exited;
}

void switch_seeding_to_auto_sync(StateLock& lock) {
  append_uploader_log("seeding\u2192autosync: all staged files processed; starting live auto-sync");
  lock->is_seeding = false;
  lock->seed_staging_finished = false;
  lock->seed_total = 0;
  lock->seed_staged = 0;
  lock->staging_cancel.reset();
  const std::string folder = std::exchange(lock->seed_folder, std::nullopt).value_or(std::string());
  if (!run_restart_sequence(lock)) return;
  clear_engine_pid(*lock);
  if (!lock->license_path) return;
  const std::string license = *lock->license_path;
  auto dirs = session_dirs(*lock);
  if (!dirs) {
    append_uploader_log("seeding\u2192autosync: " + dirs.error());
    return;
  }
  auto binary = locate_engine_binary(*lock);
  if (!binary) {
    append_uploader_log("seeding\u2192autosync: " + binary.error());
    return;
  }
  auto config = write_engine_config(license, folder, false, std::string("5s"), "auto.conf", *dirs);
  if (!config) {
    append_uploader_log("seeding\u2192autosync: config write failed: " + config.error() + "; restarting daemon");
    (void)restart_engine_manual(*lock, license);
    return;
  }
  auto child = spawn_engine(*lock, *binary, *config, *dirs);
  if (!child) {
    append_uploader_log("seeding\u2192autosync: spawn failed: " + child.error() + "; restarting daemon");
    std::error_code ec;
    fs::remove(*config, ec);
    (void)restart_engine_manual(*lock, license);
    return;
  }
  lock->engine_child = std::move(*child);
  lock->engine_config_path = *config;
  lock->auto_sync_running = true;
  append_uploader_log("seeding\u2192autosync: transition complete");
}

}  // namespace

void supervise_engine(AppState& state) {
  StateLock lock(state);
  if (lock->engine_gate != EngineGate::Idle) return;
  if (!sample_io(lock)) return;
  if (!track_staging(lock)) return;

  // Restart after idle; also how the run's first manual-mode engine starts.
  if (!lock->auto_sync_running && !lock->engine_child && lock->license_path) {
    const std::string license = *lock->license_path;
    if (auto r = restart_engine_manual(*lock, license); !r) {
      if (is_new_message(lock->last_logged_error, r.error()))
        append_uploader_log("daemon: restart after idle failed: " + r.error());
    }
  }

  poll_engine_handshake(*lock);

  if (lock->auto_sync_running) {
    if (!child_exited(*lock)) return;
    lock->engine_child.reset();
    delete_config(*lock);
    lock->auto_sync_running = false;
    if (lock->license_path) (void)restart_engine_manual(*lock, std::string(*lock->license_path));
    return;
  }

  if (child_exited(*lock)) {
    lock->engine_child.reset();
    delete_config(*lock);
    const bool was_seeding = lock->is_seeding;
    const std::uint64_t n = lock->seed_total;
    lock->is_seeding = false;
    lock->seed_total = 0;
    lock->seed_folder.reset();
    if (lock->license_path) (void)restart_engine_manual(*lock, std::string(*lock->license_path));
    if (was_seeding)
      append_uploader_log("seeding: daemon crashed mid-seed (had " + std::to_string(n) + " files); restarted daemon");
    return;
  }

  if (!lock->is_seeding) return;
  const auto raw = lock->engine_raw_dir;
  lock.unlock();
  const bool staging_empty = !raw || count_files_in(*raw) == 0;
  lock.relock();
  if (lock->engine_gate != EngineGate::Idle) return;
  if (!(lock->is_seeding && staging_empty && lock->seed_staging_finished && lock->seed_total != 0 &&
        lock->manual_pending == 0))
    return;
  switch_seeding_to_auto_sync(lock);
}

std::string panic_payload_text(std::exception_ptr payload) {
  try {
    std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "panicked with a non-string payload";
  }
}

void supervise_engine_guarded(AppState& state, std::optional<std::string>& last_panic) {
  try {
    supervise_engine(state);
    last_panic.reset();
  } catch (...) {
    const std::string text = panic_payload_text(std::current_exception());
    if (!last_panic || *last_panic != text) {
      last_panic = text;
      append_uploader_log("ticker: a step panicked; stepping continues: " + text);
    }
  }
}

void supervisor_ticker(const std::stop_token& stop, AppStateHandle state, std::chrono::nanoseconds interval) {
  std::optional<std::string> last_panic;
  do {
    supervise_engine_guarded(*state, last_panic);
  } while (sleep_unless_stopped(stop, interval));
}

std::jthread start_supervisor_ticker(AppStateHandle state) {
  return std::jthread([state = std::move(state)](std::stop_token stop) mutable {
    supervisor_ticker(stop, std::move(state), supervisor_interval);
  });
}

}  // namespace velquin
