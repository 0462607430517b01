// Finding the upload engine beside the program and starting it on a configuration file, its output
// appended to the session's two engine logs.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "core/state.hpp"

namespace velquin {

// The engine's file names beside the program's own executable, in the order they are tried.
inline constexpr const char* engine_file_names[] = {"velquin_sync", "velquin_sync-x86_64-unknown-linux-gnu"};

// The last spawn failure written to uploader.log; emptied by every successful start. `started` is
// the diagnostic block of the last successful start written there; emptied by every failure.
struct LastSpawnFailure {
  std::mutex lock;
  std::optional<std::string> text;
  std::optional<std::string> started;
};
inline LastSpawnFailure LAST_SPAWN_FAILURE;

// The engine program's path, found once per run and cached in the state. Caller holds the lock.
std::expected<std::filesystem::path, std::string> locate_engine_binary(AppStateRecord& state);

// Starts the engine with "--config <config> --log-level info", records the log offsets, the
// diagnostic lines and engine.pid. Caller holds the lock and stores the child.
std::expected<platform::ChildProcess, std::string> spawn_engine(AppStateRecord& state,
                                                                const std::filesystem::path& binary,
                                                                const std::filesystem::path& config,
                                                                const SessionDirs& dirs);

}  // namespace velquin
