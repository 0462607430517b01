// DaemonProgress: the one record through which the front end learns about uploads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/state.hpp"

namespace velquin {

struct DaemonProgress {
  std::uint64_t queued = 0;
  bool ready = false;
  std::optional<std::string> ready_note;
  bool auto_sync_running = false;
  bool is_seeding = false;
  std::uint64_t seed_total = 0;
  std::uint64_t seed_queued = 0;
  std::uint64_t manual_pending = 0;
  std::optional<std::string> staging_error;
  std::optional<std::string> engine_error;
  std::optional<std::string> current_file;
  std::optional<std::uint64_t> upload_rate_bps;
  bool upload_rate_unavailable = false;
  std::uint64_t files_total = 0;
  std::uint64_t files_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t bytes_done = 0;

  bool operator==(const DaemonProgress&) const = default;
};

// All keys, in the record's order; absent values as null.
nlohmann::ordered_json daemon_progress_json(const DaemonProgress& p);

// The form shown while a restart is under way.
DaemonProgress restarting_progress(AppStateRecord& state, std::uint64_t queued);
// The form of auto-sync set while its engine is not running (also init_daemon's answer).
DaemonProgress engine_status_texts(AppStateRecord& state);

// get_daemon_progress: the record in its current form. Never fails.
DaemonProgress get_daemon_progress(AppState& state);

}  // namespace velquin
