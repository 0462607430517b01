#include "framework/runtime.hpp"

#include <algorithm>
#include <cstdio>

namespace fw {

namespace {
thread_local bool own_thread = false;
}  // namespace

bool Runtime::on_own_thread() { return own_thread; }

// ---- BlockingPool ----

BlockingPool::BlockingPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() {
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

Runtime::Runtime(std::size_t threads) : guard_(asio::make_work_guard(io_)) {
  if (threads == 0) threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      own_thread = true;
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          std::fprintf(stderr, "asynchronous runtime: a handler failed\n");
        }
      }
    });
  }
}

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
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
