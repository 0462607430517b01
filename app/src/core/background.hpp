// The owner of the program's long-lived threads (the heartbeat, the sweep of abandoned sessions and
// the supervisor ticker). They run for the program's life, but the exit handler stops them and
// waits for them before it removes what they read, so that exit is ordered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace velquin {

class BackgroundThreads {
 public:
  BackgroundThreads() = default;
  ~BackgroundThreads();  // stop()
  BackgroundThreads(const BackgroundThreads&) = delete;
  BackgroundThreads& operator=(const BackgroundThreads&) = delete;

  // Runs `body` on a thread of its own until it returns or is asked to stop through its token.
  // Throws std::system_error when no thread can be started. After stop(), starts nothing.
  void start(std::function<void(std::stop_token)> body);

  // Asks every thread to stop and waits until all have ended. Not from one of the threads.
  void stop();

 private:
  std::mutex mutex_;
  bool stopped_ = false;         // guarded by mutex_
  std::vector<std::jthread> threads_;  // guarded by mutex_
};

// Sleeps for `pause`, or less when a stop is asked meanwhile; false when a stop was asked.
bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::nanoseconds pause);

}  // namespace velquin
