#include "framework/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdio>

namespace fw {

namespace {
thread_local bool own_thread = false;
}  // namespace

bool Runtime::on_own_thread() { return own_thread; }

// ---- BlockingPool ----

BlockingPool::BlockingPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() { drain(); }

void BlockingPool::drain() {
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    drained_.wait(lock, [this] { return alive_ == 0; });
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();
}

void BlockingPool::post(std::function<void()> job) {
  // Threads that have ended since the last job are joined first, outside the lock they give up.
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();

  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    wake_.notify_one();
    return;
  }
  // Every thread is busy: one more, so that this job does not wait behind a blocked one. It starts
  // work once the lock is given up, by which time it is in the table.
  try {
    std::thread t([this] { worker(); });
    const auto id = t.get_id();
    running_.emplace(id, std::move(t));
  } catch (...) {
    jobs_.pop_back();
    throw;
  }
  ++alive_;
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

void BlockingPool::worker() {
  own_thread = true;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, idle_timeout_, [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      std::fprintf(stderr, "blocking job failed\n");
    }
    job = nullptr;
    lock.lock();
  }
  // Handed over to be joined: whoever drains the pool waits for the thread's very end.
  if (auto self = running_.extract(std::this_thread::get_id())) ended_.push_back(std::move(self.mapped()));
  --alive_;
  if (alive_ == 0) drained_.notify_all();
}

// ---- Runtime ----

namespace {

// Runs a context until it is stopped; a handler that throws is reported and the thread goes on.
void run_context(asio::io_context& io) {
  own_thread = true;
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      std::fprintf(stderr, "asynchronous runtime: a handler failed\n");
    }
  }
}

// The processors this process may run on (a program confined to two cores of a larger machine
// gets two), or the machine's count when that cannot be read.
std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
  }
  return std::thread::hardware_concurrency();
}

}  // namespace

Runtime::Runtime(std::size_t threads) : guard_(asio::make_work_guard(io_)) {
  if (threads == 0) threads = std::clamp<std::size_t>(usable_cpus(), 2, 4);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run_context(io_); });
}

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  {
    std::lock_guard lock(lanes_mutex_);
    lanes_closed_ = true;
  }
  for (auto& lane : lanes_) {
    lane->guard.reset();
    lane->io.stop();
  }
  for (auto& t : threads_) t.join();
  for (auto& lane : lanes_) lane->thread.join();
  // Blocking jobs run to their end before any work left waiting is let go.
  blocking_.drain();
  for (auto& lane : lanes_) lane->io.shut_down();
  io_.shut_down();
}

asio::any_io_executor Runtime::lane() {
  std::lock_guard lock(lanes_mutex_);
  // Asked for while the runtime goes: the pool's own context, stopped like the lanes.
  if (lanes_closed_) return io_.get_executor();
  if (lanes_.empty()) {
    lanes_.reserve(threads_.size());
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      auto lane = std::make_unique<Lane>();
      lane->thread = std::thread([io = &lane->io] { run_context(*io); });
      lanes_.push_back(std::move(lane));
    }
  }
  return lanes_[next_lane_++ % lanes_.size()]->io.get_executor();
}

void Runtime::spawn(Task<> task, std::string what) {
  asio::co_spawn(io_, std::move(task), [what = std::move(what)](std::exception_ptr e) {
    if (!e) return;
    std::fprintf(stderr, "%s failed\n", what.c_str());
  });
}

void Runtime::spawn_blocking(std::function<void()> fn, std::string what) {
  blocking_.post([fn = std::move(fn), what = std::move(what)] {
    try {
      fn();
    } catch (...) {
      std::fprintf(stderr, "%s failed\n", what.c_str());
    }
  });
}

Task<> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string_view to_string(WaitError e) { return e == WaitError::Timeout ? "timed out" : "channel closed"; }

}  // namespace fw
