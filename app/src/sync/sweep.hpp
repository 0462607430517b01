// The sweep of abandoned session directories left by earlier runs, with the engines they recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/state.hpp"

namespace velquin {

// What became of the engine that a session directory's engine.pid recorded.
struct EngineStopOutcome {
  enum class Kind { NoRecord, AlreadyGone, NotOurs, Unverifiable, Killed } kind;
  std::uint32_t pid = 0;  // for NotOurs, Unverifiable and Killed
  bool operator==(const EngineStopOutcome&) const = default;
};

struct SweepReport {
  std::vector<std::filesystem::path> removed;
  std::vector<std::pair<std::filesystem::path, std::string>> failed;
};

// engine.pid read leniently: CRLF accepted, lines trimmed, lines after the second ignored.
struct EnginePidRecord {
  std::uint32_t pid;
  std::string engine_path;
};
std::optional<EnginePidRecord> read_engine_pid(const std::filesystem::path& session_dir);

// The full path of the executable running as `pid`; none when there is none or it cannot be read.
std::optional<std::string> image_name_of_pid(std::uint32_t pid);
bool pid_is_running(std::uint32_t pid);

// Whether a process whose executable /proc shows as `image` runs the engine program recorded as
// `recorded`: the two paths are compared with links resolved, and a program file replaced since
// the start (shown with " (deleted)") still counts; failing that, the file names must be equal.
bool runs_recorded_engine(std::string_view image, const std::string& recorded);

// Stops the engine that `dir`/engine.pid records, only when that process is the current user's and
// runs the recorded program (runs_recorded_engine).
EngineStopOutcome stop_recorded_engine(const std::filesystem::path& dir);

// Removes every other session directory in `sessions` whose run is clearly gone. A stop asked
// meanwhile ends it before the next directory.
SweepReport sweep_session_dirs(const std::filesystem::path& sessions, const std::filesystem::path& own,
                               std::chrono::system_clock::time_point now, const std::stop_token& stop = {});

// Thread body: one sweep now, its report on standard error.
void sweep_abandoned_sessions(const std::filesystem::path& sessions, const std::filesystem::path& own,
                              const std::stop_token& stop = {});

// Before a new engine start: forgets the spawn instant and the handshake and deletes engine.pid.
// The caller holds the lock.
void clear_engine_pid(AppStateRecord& state);

}  // namespace velquin
