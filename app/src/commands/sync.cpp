/*
 * Starts, stops and seeds folder syncing, queues manual uploads and reports the engine's logs. The
 * commands share the AppState record, read and changed under StateLock, with the engine gate
 * showing whether the engine may be restarted. The two upload commands check the state under the
 * lock, scan and measure the disk without it, then lock again to record the batch before a thread
 * stages the files. If that thread cannot start, the record is put back. The registration at the
 * end converts page paths and results between JSON and these functions.
 */
#include "commands/sync.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <optional>
#include <sstream>
#include <system_error>

#include "dispatcher.hpp"
#include "framework/paths.hpp"
#include "platform/files.hpp"
#include "sync/engine_config.hpp"
#include "sync/engine_gate.hpp"
#include "sync/engine_launch.hpp"
#include "sync/seams.hpp"
#include "sync/saturating.hpp"
#include "sync/session.hpp"
#include "sync/log_readback.hpp"
#include "sync/staging_entries.hpp"
#include "sync/staging_worker.hpp"
#include "sync/state_lock.hpp"
#include "sync/sweep.hpp"
#include "records/text.hpp"
#include "sync/uploader_log.hpp"

namespace velquin {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

McpError internal(std::string message) { return new_mcp_error(ErrorKind::INTERNAL, std::move(message)); }

// The caller's words carry their own leading space and verb: 1 gives "1 file is", 3 gives "3 files
// are", and 0 takes the plural.
std::string count_text(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + (n == 1 ? one : many);
}

// Counts files queued by copy_to_daemon, as opposed to those already lying in staging.
McpError pending_refusal(std::uint64_t n) {
  return internal(count_text(n, " file is", " files are") +
                  " still being prepared for upload. Wait for the manual upload to finish before starting Auto Sync.");
}

// The files still in staging, which the engine has yet to take.
McpError staged_refusal(std::uint64_t n) {
  return internal(count_text(n, " file is", " files are") +
                  " still uploading. Wait for the queue to empty before starting Auto Sync.");
}

// What a new batch replaces in the progress record, so that a run that cannot start puts it back.
struct BatchRecord {
  // These are the fields start_batch overwrites. A field added there must also be added here, in
  // batch_of and in restore_batch, or a failed start would lose its old value.
  std::optional<std::string> staging_error;
  std::uint64_t files_total, files_done, bytes_total, bytes_done;
  IoSampleWindow io_samples;
};

// Must be called under the lock and before start_batch, otherwise it would save the new batch
// instead of the replaced one.
BatchRecord batch_of(const AppStateRecord& s) {
  return {s.staging_error, s.files_total, s.files_done, s.bytes_total, s.bytes_done, s.io_samples};
}

void restore_batch(AppStateRecord& s, BatchRecord b) {
  s.staging_error = std::move(b.staging_error);
  s.files_total = b.files_total;
  s.files_done = b.files_done;
  s.bytes_total = b.bytes_total;
  s.bytes_done = b.bytes_done;
  s.io_samples = std::move(b.io_samples);
}

McpError no_worker_error(const std::system_error& e) {
  return internal(std::string("Could not start preparing the files for upload: ") + e.what() +
                  ". Nothing was queued; try again.");
}

// A listing that left files out for a reason of the system's own is not a selection to upload:
// staged, it would report success with those files missing.
McpError unlisted_error(const std::string& what) {
  return internal("Could not list every file to upload: " + what + ". Nothing was queued; try again.");
}

// A new batch for the progress record: its totals, nothing done yet, the rate measured afresh.
void start_batch(AppStateRecord& s, std::uint64_t files, std::uint64_t bytes) {
  s.staging_error.reset();
  s.files_total = files;
  s.files_done = 0;
  s.bytes_total = bytes;
  s.bytes_done = 0;
  s.io_samples.clear();
}

}  // namespace

nlohmann::ordered_json sync_status_json(const SyncStatus& s) {
  nlohmann::ordered_json j;
  j["running"] = s.running;
  j["message"] = s.message;
  return j;
}

// The engine's configuration holds text paths only: a folder whose name is not UTF-8 cannot be
// given to it, and a lossy name would have it watch another folder without a word.
std::optional<McpError> unwatchable_folder(const std::string& folder) {
  // An empty result means the folder can be watched.
  if (is_valid_utf8(folder)) return std::nullopt;
  return internal("The folder " + display_path(folder) +
                  " cannot be synchronised: its name is not valid text, and the upload engine takes text paths "
                  "only. Rename the folder, or choose another one.");
}

// Auto-sync on `folder` from the restart sequence on: shared by start_sync and a seeding run that
// found no files. The lock is held and the gate Idle.
std::expected<void, McpError> start_auto_sync_locked(StateLock& lock, const std::string& folder) {
  // Tested before the restart sequence, so that a folder which cannot be used does not disturb the
  // current engine.
  if (auto refusal = unwatchable_folder(folder)) return std::unexpected(*refusal);
  if (!run_restart_sequence(lock)) return std::unexpected(closing_error());
  clear_engine_pid(*lock);
  // From here on a failure returns with the restart sequence already done. auto_sync_running is
  // still unset by this function, so the state does not claim a sync that never started.
  if (!lock->license_path) return std::unexpected(internal("License path not set"));
  const std::string license = *lock->license_path;
  auto dirs = session_dirs(*lock);
  if (!dirs) return std::unexpected(internal(dirs.error()));
  auto binary = locate_engine_binary(*lock);
  if (!binary) return std::unexpected(internal(binary.error()));
  auto config = write_engine_config(license, folder, false, std::string("5s"), "auto.conf", *dirs);
  if (!config) return std::unexpected(internal(config.error()));
  auto child = spawn_engine(*lock, *binary, *config, *dirs);
  if (!child) return std::unexpected(internal(child.error()));
  // The child, its configuration path and the running flag are recorded together, after the spawn
  // has succeeded.
  lock->engine_child = std::move(*child);
  lock->engine_config_path = *config;
  lock->auto_sync_running = true;
  return {};
}

// The checks go from queued files to staged files to the gate, so the user is told about an
// unfinished upload before a restart in progress.
std::expected<SyncStatus, McpError> start_sync(AppState& state, const std::string& folder) {
  StateLock lock(state);
  // A repeated start counts as success and changes nothing; the requested folder is not compared
  // with the one being watched.
  if (lock->auto_sync_running) return SyncStatus{true, "Already running"};
  if (const std::uint64_t n = lock->manual_pending; n != 0)
    return std::unexpected(pending_refusal(n));
  // Without a staging directory there is nothing to count, and the start goes on.
  if (lock->engine_raw_dir) {
    if (const std::uint64_t n = count_files_in(*lock->engine_raw_dir); n != 0)
      return std::unexpected(staged_refusal(n));
  }
  if (lock->engine_gate != EngineGate::Idle) return std::unexpected(restarting_error());
  if (auto r = start_auto_sync_locked(lock, folder); !r) return std::unexpected(r.error());
  return SyncStatus{true, "Auto-sync started"};
}

// Unlike the start commands, which refuse at once when the gate is busy, a stop waits up to about
// eight seconds for it to become Idle.
std::expected<SyncStatus, McpError> stop_sync(AppState& state) {
  const EngineSeams& seams = engine_seams();
  const auto deadline = seams.now() + 8s;
  // Held in an optional so that it can be released between two looks at the gate and still be kept
  // once the loop ends.
  std::optional<StateLock> lock;
  for (;;) {
    lock.emplace(state);
    const EngineGate gate = (*lock)->engine_gate;
    // A closing engine is not waited for; the caller hears of it at once.
    if (gate == EngineGate::CloseRequested || gate == EngineGate::Closed) return std::unexpected(closing_error());
    // Leaves the loop with the lock still held, so the gate cannot change between this look and
    // the restart below.
    if (gate == EngineGate::Idle) break;
    // Released before sleeping, since whoever is using the gate needs the lock to set it back to
    // Idle. It also has to be gone before the next emplace takes it again on this thread.
    lock.reset();
    if (seams.now() > deadline) return std::unexpected(restarting_error());
    seams.sleep_for(20ms);
  }
  StateLock& l = *lock;
  if (!run_restart_sequence(l)) return std::unexpected(closing_error());
  l->auto_sync_running = false;
  // The worker of a seeding run holds the same flag, so storing true reaches it. Taking the flag
  // out of the record keeps a later stop from signalling a run that is over. Both tests are
  // needed: the optional may be empty, and so may the pointer in it.
  if (auto flag = std::exchange(l->staging_cancel, std::nullopt); flag && *flag) (*flag)->store(true);
  l->is_seeding = false;
  l->seed_staging_finished = false;
  l->seed_total = 0;
  l->seed_staged = 0;
  l->seed_folder.reset();
  l->manual_pending = 0;
  // The sync state is cleared by now, so if this restart fails, auto-sync stays off and the error
  // concerns the manual engine alone. An unset licence path is no error here, unlike in
  // init_daemon.
  if (l->license_path) {
    if (auto r = restart_engine_manual(*l, std::string(*l->license_path)); !r)
      return std::unexpected(internal(r.error()));
  }
  return SyncStatus{false, "Auto-sync stopped; daemon restarted"};
}

// Both running kinds of sync are refused before the engine is touched, because the restart would
// take it away from under them.
std::expected<DaemonProgress, McpError> init_daemon(AppState& state) {
  StateLock lock(state);
  if (lock->auto_sync_running)
    return std::unexpected(internal("Auto-sync is running. Stop it before changing the destination."));
  if (lock->is_seeding)
    return std::unexpected(
        internal("Existing files are still being uploaded. Stop the sync before changing the destination."));
  if (lock->engine_gate != EngineGate::Idle) return std::unexpected(restarting_error());
  if (!run_restart_sequence(lock)) return std::unexpected(closing_error());
  clear_engine_pid(*lock);
  // Logged before the test below, so that the log also shows a start that failed for want of a
  // path.
  append_uploader_log("init_daemon: license_path=" + lock->license_path.value_or("<NOT SET>"));
  if (!lock->license_path) return std::unexpected(internal("License path not set"));
  if (auto r = restart_engine_manual(*lock, std::string(*lock->license_path)); !r)
    return std::unexpected(internal(r.error()));
  return engine_status_texts(*lock);
}

// Returns the number of files queued, not uploaded; the staging thread goes on after the answer.
// The lock is taken twice with the slow disk work in between, so that other commands are not held
// up by a large scan.
std::expected<std::uint64_t, McpError> copy_to_daemon(const AppStateHandle& state, const std::vector<std::string>& paths) {
  fs::path staging;
  bool seeding;
  {
    StateLock lock(*state);
    if (lock->auto_sync_running) return std::unexpected(internal("Auto-sync is running; manual upload is disabled."));
    if (!poll_engine_handshake(*lock))
      return std::unexpected(new_mcp_error(ErrorKind::BUSY, *engine_status_text(*lock, false)));
    if (!lock->engine_raw_dir) return std::unexpected(internal("Daemon dir not set"));
    // Copied out, because the record may change as soon as the lock is released.
    staging = *lock->engine_raw_dir;
    seeding = lock->is_seeding;
  }

  StagingList selection;
  for (const auto& text : paths) {
    const fs::path path(text);
    auto st = platform::stat_path(path);
    // Paths that cannot be looked up are passed over, as are hidden or temporary files and things
    // that are neither folder nor regular file. If nothing remains, the call answers 0 and starts
    // no thread.
    if (!st) continue;
    if (S_ISDIR(st->st_mode)) {
      selection.append(scan_seed_folder(path));
    } else if (S_ISREG(st->st_mode)) {
      auto name = system_file_name(path);
      if (!name || is_hidden_or_temporary(*name)) continue;
      selection.push_back({path, fs::path(*name), true});
    }
  }
  // Tested before emptiness: a listing that failed before finding a file must be an error, not a
  // successful 0.
  if (selection.shortfall()) return std::unexpected(unlisted_error(*selection.shortfall()));
  if (selection.empty()) return 0;

  auto free = free_space_for(staging);
  if (!free) return std::unexpected(internal(free.error()));
  // Saturating, so free space below the reserve gives 0 instead of wrapping round to a huge
  // number.
  const std::uint64_t u = saturating_sub(*free, disk_reserve());
  std::uint64_t usable = u;
  if (seeding) {
    // The seeding worker may still fill staging up to its allowance: that share is held back.
    std::uint64_t s = 0;
    for (const auto& [p, size] : list_staged_files(staging)) s = saturating_add(s, size);
    // Bytes already staged are no longer free, so only the unfilled part of the allowance is held
    // back. With u 100, budget 40 and 25 staged, cap is 40, held 15 and usable 85. With u 30 and
    // 10 staged, cap is 30, held 20 and usable 10. With 50 staged the allowance is used up and
    // usable stays u.
    const std::uint64_t cap = std::min(u, default_staging_plan().byte_budget);
    const std::uint64_t held = cap > s ? cap - s : 0;
    usable = u > held ? u - held : 0;
  }
  // The total goes into the progress record, while needed, which is worked out for the staging
  // volume, serves the space check.
  const std::uint64_t total = total_source_bytes(selection);
  const std::uint64_t needed = selection_size(volume_root_of(staging), selection);
  if (auto r = ensure_disk_space(staging, needed, usable); !r) return std::unexpected(r.error());

  // Taken now because the selection is moved into the thread below, and the count is still needed
  // for the rollback and the answer.
  const std::uint64_t n = selection.size();
  BatchRecord before;
  {
    StateLock lock(*state);
    // Asked again because auto-sync may have been started while the lock was free.
    if (lock->auto_sync_running) return std::unexpected(internal("Auto-sync is running; manual upload is disabled."));
    before = batch_of(*lock);
    // Added to the count, since an earlier manual batch may still be pending; the progress totals
    // below are replaced instead. Raising it before the thread exists leaves no gap in which
    // start_sync would find nothing pending.
    lock->manual_pending = saturating_add(lock->manual_pending, n);
    start_batch(*lock, n, total);
  }
  try {
    // The thread outlives this call, so it gets its own copy of the state handle and the staging
    // path, and takes over the selection.
    engine_seams().start_thread([state, selection = std::move(selection), staging]() mutable {
      staging_thread_main(state, std::move(selection), staging, new_cancel_flag(), default_staging_plan());
    });
  } catch (const std::system_error& e) {
    // Left raised, the pending count would refuse auto-sync until a restart.
    StateLock lock(*state);
    // Saturating, because stop_sync may have set the count to 0 since it was raised: 0 less 3 then
    // stays 0.
    lock->manual_pending = saturating_sub(lock->manual_pending, n);
    restore_batch(*lock, std::move(before));
    return std::unexpected(no_worker_error(e));
  }
  return n;
}

// Uploads what the folder already holds before auto-sync takes over. The refusals come before the
// scan, so that a start which cannot succeed does not walk the whole folder.
std::expected<SyncStatus, McpError> start_sync_with_seed(const AppStateHandle& state, const std::string& folder) {
  fs::path staging;
  {
    StateLock lock(*state);
    if (lock->auto_sync_running) return SyncStatus{true, "Already running"};
    if (lock->is_seeding) return SyncStatus{true, "Already seeding"};
    if (lock->engine_gate != EngineGate::Idle) return std::unexpected(restarting_error());
    if (!lock->engine_raw_dir) return std::unexpected(internal("Daemon dir not set"));
    staging = *lock->engine_raw_dir;
    if (!poll_engine_handshake(*lock))
      return std::unexpected(new_mcp_error(ErrorKind::BUSY, *engine_status_text(*lock, false)));
    // Files of a manual upload, queued or staged, have to be gone first, so that they do not mix
    // with the seeding run and its counts.
    if (const std::uint64_t n = lock->manual_pending; n != 0)
      return std::unexpected(pending_refusal(n));
    if (const std::uint64_t n = count_files_in(staging); n != 0)
      return std::unexpected(staged_refusal(n));
  }
  // Seeding ends in auto-sync on the folder: refused now, not after its files were uploaded.
  if (auto refusal = unwatchable_folder(folder)) return std::unexpected(*refusal);

  auto entries = scan_seed_folder(folder);
  // Has to precede the branch for no files: a folder that could not be listed would otherwise pass
  // for an empty one and go straight to auto-sync.
  if (entries.shortfall()) return std::unexpected(unlisted_error(*entries.shortfall()));
  const std::uint64_t total = total_source_bytes(entries);
  const std::uint64_t n = entries.size();
  append_uploader_log("start_sync_with_seed: " + std::to_string(n) + " file(s) to stage from " + folder);
  if (n != 0) {
    auto free = free_space_for(staging);
    if (!free) return std::unexpected(internal(free.error()));
    const std::uint64_t needed = selection_size(volume_root_of(staging), entries);
    const std::uint64_t usable = saturating_sub(*free, disk_reserve());
    if (auto r = ensure_disk_space(staging, needed, usable); !r) return std::unexpected(r.error());
  }

  StateLock lock(*state);
  // The gate may have changed during the scan, and start_auto_sync_locked relies on it being Idle
  // under this same lock.
  if (lock->engine_gate != EngineGate::Idle) return std::unexpected(restarting_error());
  if (n == 0) {
    append_uploader_log("start_sync_with_seed: no files found, starting auto-sync directly");
    if (auto r = start_auto_sync_locked(lock, folder); !r) return std::unexpected(r.error());
    return SyncStatus{true, "Auto-sync started (no existing files found)"};
  }
  CancelFlag flag = new_cancel_flag();
  // Saved before the fields are overwritten, for the catch branch below.
  BatchRecord before = batch_of(*lock);
  lock->is_seeding = true;
  lock->seed_total = n;
  lock->seed_staged = 0;
  lock->seed_staging_finished = false;
  start_batch(*lock, n, total);
  // The record and the worker share this flag, which is how stop_sync reaches the worker. The
  // previous one is kept so that a failed start can put it back.
  std::optional<CancelFlag> cancel_before = std::exchange(lock->staging_cancel, flag);
  lock->seed_folder = folder;
  // Released before the thread is started, so that the worker can take the state at once; the
  // failure branch takes the lock again.
  lock.unlock();
  try {
    engine_seams().start_thread([state, entries = std::move(entries), staging, flag]() mutable {
      staging_thread_main_seed(state, std::move(entries), staging, flag, default_staging_plan());
    });
  } catch (const std::system_error& e) {
    // Left marked, the run would count as seeding with nobody staging its files.
    lock.relock();
    lock->is_seeding = false;
    lock->seed_total = 0;
    lock->seed_staged = 0;
    lock->seed_staging_finished = false;
    lock->seed_folder.reset();
    // Undoes the exchange above. Together with the cleared seed fields and the restored batch, the
    // record no longer shows this run.
    lock->staging_cancel = std::move(cancel_before);
    restore_batch(*lock, std::move(before));
    return std::unexpected(no_worker_error(e));
  }
  return SyncStatus{true, "Seeding " + std::to_string(n) + " existing file(s)\u2026"};
}

namespace {

// The largest log file shown; a whole run's logs stay far below it.
constexpr std::size_t sync_log_file_limit = std::size_t{64} << 20;

// Has no failure of its own: a log that cannot be read becomes a sentence in its section, so one
// bad file does not hide the other two.
std::string log_section(const std::string& title, const std::optional<fs::path>& path) {
  if (!path) return "=== " + title + " ===\n(no session directory; nothing was logged)\n";
  std::string content;
  // A FIFO or a device in a log's place must not stall the command or fill the memory.
  auto read = platform::read_regular_file(*path, sync_log_file_limit);
  if (!read) {
    // The shift turns bytes back into MiB: 67108864 >> 20 is 64.
    const std::string reason = read.error() == platform::FileFault::too_large
                                   ? "the file is larger than " + std::to_string(sync_log_file_limit >> 20) + " MiB"
                                   : read.error().message();
    content = "(" + display_path(*path) + " not readable: " + reason + ")";
  } else if (!is_valid_utf8(*read)) {
    // The text is sent as a JSON string, and the JSON library throws on invalid UTF-8 when it
    // writes one out, so such a log is described instead of shown.
    content = "(" + display_path(*path) + " not readable: stream did not contain valid UTF-8)";
  } else {
    content = std::move(*read);
  }
  return "=== " + title + " (" + display_path(*path) + ") ===\n" + content + "\n";
}

}  // namespace

// Works from the log files alone and takes no state lock, so it can answer while another command
// holds the state.
std::string get_sync_log() {
  const auto folder = session_logs_dir();
  // Without a logs folder each section gets an empty path, and log_section prints its placeholder.
  auto in_folder = [&folder](const char* file) -> std::optional<fs::path> {
    if (!folder) return std::nullopt;
    return *folder / file;
  };
  return log_section("Uploader Log", in_folder("uploader.log")) +
         log_section("velquin_sync stdout", in_folder("engine.stdout.log")) +
         log_section("velquin_sync stderr", in_folder("engine.stderr.log"));
}

// These are blocking bodies because they wait on the lock, the disk and, in stop_sync, on sleeps.
// The two commands that start a thread receive the state handle itself, which the thread copies;
// the others use the state just for the length of the call.
void register_sync_commands(CommandTable& table) {
  // Paths come from pages in their page form (drops, folder pickers): the bytes are taken back first.
  table.set("start_sync", BlockingBody([](CommandInput& in) -> CommandResult {
              auto r = start_sync(*in.state, fw::path_from_page(in.args.text("folder")));
              if (!r) return reject_error(r.error());
              return sync_status_json(*r);
            }));
  table.set("stop_sync", BlockingBody([](CommandInput& in) -> CommandResult {
              auto r = stop_sync(*in.state);
              if (!r) return reject_error(r.error());
              return sync_status_json(*r);
            }));
  table.set("init_daemon", BlockingBody([](CommandInput& in) -> CommandResult {
              auto r = init_daemon(*in.state);
              if (!r) return reject_error(r.error());
              return daemon_progress_json(*r);
            }));
  table.set("get_daemon_progress", BlockingBody([](CommandInput& in) -> CommandResult {
              return daemon_progress_json(get_daemon_progress(*in.state));
            }));
  table.set("get_sync_log", BlockingBody([](CommandInput&) -> CommandResult { return get_sync_log(); }));
  table.set("copy_to_daemon", BlockingBody([](CommandInput& in) -> CommandResult {
              std::vector<std::string> paths;
              // Converted one by one and in order, so that copy_to_daemon sees file system paths
              // and never the page form.
              for (const auto& text : in.args.texts("paths")) paths.push_back(fw::path_from_page(text));
              auto r = copy_to_daemon(in.state, paths);
              if (!r) return reject_error(r.error());
              // Becomes a JSON number, the count of queued files.
              return *r;
            }));
  table.set("start_sync_with_seed", BlockingBody([](CommandInput& in) -> CommandResult {
              auto r = start_sync_with_seed(in.state, fw::path_from_page(in.args.text("folder")));
              if (!r) return reject_error(r.error());
              return sync_status_json(*r);
            }));
}

}  // namespace velquin
