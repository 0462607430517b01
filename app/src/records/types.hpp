// Small value types of the engine supervision that the application state holds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace velquin {

// Instants inside the application state are monotonic clock readings.
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The six paths of the current run, in this order.
struct SessionDirs {
  std::filesystem::path root;
  std::filesystem::path staging;
  std::filesystem::path stubs;
  std::filesystem::path config;
  std::filesystem::path stdout_log;
  std::filesystem::path stderr_log;

  bool operator==(const SessionDirs&) const = default;
};

// Serialises engine restarts and shutdown while the application lock is released.
enum class EngineGate : std::uint8_t {
  Idle = 0,
  Restarting = 1,
  CloseRequested = 2,
  Closed = 3,
};

// One write-byte sample of the engine: when it was taken, and the bytes written since the previous one.
struct IoSample {
  Instant at;
  std::uint64_t bytes = 0;
};

// The engine's write samples of the last 15 s, in the order they were recorded.
using IoSampleWindow = std::vector<IoSample>;

// The previous engine write count and the process id it belongs to.
struct IoBaseline {
  std::optional<std::uint64_t> write_count;
  std::optional<std::uint32_t> pid;
};

// A listing of the staging folder: each staged file's full path and its size in bytes.
using StagedFiles = std::map<std::filesystem::path, std::uint64_t>;

// The listing kept between supervisor steps, with the instant at which it was stored.
struct StagingListing {
  Instant at;
  StagedFiles files;
};

// Raised to cancel a running staging worker.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

}  // namespace velquin
