#include "background.hpp"

#include <utility>

namespace velquin {

BackgroundThreads::~BackgroundThreads() { stop(); }

void BackgroundThreads::start(std::function<void(std::stop_token)> body) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  threads_.emplace_back(std::move(body));
}

void BackgroundThreads::stop() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    threads = std::move(threads_);
  }
  for (auto& t : threads) t.request_stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::nanoseconds pause) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // Nothing else notifies: the wait ends at the timeout or at a stop request.
  wake.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace velquin
