// The clock and the process control that engine supervision uses, replaceable in tests so that
// timing rules and engine exits are exercised without sleeping or real engines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/process.hpp"
#include "records/types.hpp"

namespace velquin {

class EngineSeams {
 public:
  virtual ~EngineSeams() = default;
  // Monotonic now, as the instants of the application state are read.
  virtual Instant now() const { return Clock::now(); }
  // System time: heartbeat ages, file ages.
  virtual std::chrono::system_clock::time_point system_now() const { return std::chrono::system_clock::now(); }
  virtual void sleep_for(std::chrono::nanoseconds d) const;
  // Asks the child without waiting whether it has exited.
  virtual platform::ChildProcess::State child_state(platform::ChildProcess& child) const { return child.try_wait(); }
  // Bytes the engine process has written so far (its I/O counter); none when unreadable.
  virtual std::optional<std::uint64_t> probe_engine_writes(std::uint32_t pid) const;
  // Terminates the child with its process tree, then waits for its exit. Errors are dropped.
  virtual void kill_and_wait(platform::ChildProcess& child) const;
  // Runs `body` on a new detached thread; throws std::system_error when no thread can be started.
  virtual void start_thread(std::function<void()> body) const;
};

// The seams in force: the real ones unless a test installed others.
const EngineSeams& engine_seams();

// Installs `seams` for the whole process until replaced; null brings back the real ones.
void set_engine_seams(const EngineSeams* seams);

}  // namespace velquin
