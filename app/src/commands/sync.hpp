// The front end's engine commands: auto-sync on and off, the manual-mode restart, progress, the
// manual upload, the seeding run and the sync log.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/error.hpp"
#include "core/state.hpp"
#include "sync/progress.hpp"

namespace velquin {

struct SyncStatus {
  bool running = false;
  std::string message;
  bool operator==(const SyncStatus&) const = default;
};
nlohmann::ordered_json sync_status_json(const SyncStatus& s);

std::expected<SyncStatus, McpError> start_sync(AppState& state, const std::string& folder);
std::expected<SyncStatus, McpError> stop_sync(AppState& state);
std::expected<DaemonProgress, McpError> init_daemon(AppState& state);
std::expected<std::uint64_t, McpError> copy_to_daemon(const AppStateHandle& state, const std::vector<std::string>& paths);
std::expected<SyncStatus, McpError> start_sync_with_seed(const AppStateHandle& state, const std::string& folder);

// The three logs of the session, each under its heading. Never fails.
std::string get_sync_log();

}  // namespace velquin
