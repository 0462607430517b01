// The asynchronous runtime: an io_context run by a small pool of threads for coroutines and timers,
// and a separate pool for blocking work that grows whenever all of its threads are busy, so that a
// command stuck in a blocking call never starves the others.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fw {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

// Threads that run blocking work. A job never waits for a free thread: when every thread is busy a
// new one starts; threads left idle for a while end.
class BlockingPool {
 public:
  explicit BlockingPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~BlockingPool();  // drains
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::function<void()> job);
  // Waits until every job has run, the queued ones included, and every thread has ended: nothing of
  // a pool thread (its thread-local clean-ups included) runs after it returns.
  void drain();
  std::size_t threads() const;  // threads alive now

 private:
  void worker();
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> jobs_;
  std::unordered_map<std::thread::id, std::thread> running_;  // threads in their loop
  std::vector<std::thread> ended_;                             // threads out of it, to be joined
  std::size_t alive_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::chrono::milliseconds idle_timeout_;
};

class Runtime {
 public:
  explicit Runtime(std::size_t threads = 0);  // 0: the processors it may use, between 2 and 4
  ~Runtime();                                  // stops the pool and joins its threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // An executor of one of the runtime's lanes, taken in turn. A lane is an io_context of its own
  // run by one thread: what is started on it runs there, in order, and work that stays on one lane
  // (a connection reading, handling and answering one request after another) never has to wake
  // another thread. There are as many lanes as pool threads; they start with the first call.
  asio::any_io_executor lane();

  // Runs a coroutine that nobody awaits (or a lambda that makes one: its captures live as long as
  // the coroutine). An exception that escapes it is caught at its top and
  // reported as one line naming `what` (never the task's data).
  void spawn(Task<> task, std::string what = "task");
  template <class F>
    requires std::is_invocable_r_v<Task<>, F>
  void spawn(F make_task, std::string what = "task") {
    // The coroutine refers to the lambda's captures: keep the lambda alive until it ends.
    auto keep = std::make_shared<F>(std::move(make_task));
    spawn([](std::shared_ptr<F> f) -> Task<> { co_await std::invoke(*f); }(std::move(keep)), std::move(what));
  }

  // Runs fn on the blocking pool without waiting for it. Exceptions are caught and reported.
  void spawn_blocking(std::function<void()> fn, std::string what = "blocking job");

  // Runs fn on the blocking pool and resumes the awaiting coroutine with its result (an exception
  // of fn is rethrown in the coroutine).
  template <class F, class R = std::invoke_result_t<F>>
  Task<R> blocking(F fn);

  BlockingPool& blocking_pool() { return blocking_; }

  // Whether the calling thread is one of a runtime's threads or of a blocking pool. Such a thread
  // must never destroy the runtime it belongs to: the destructor waits for every thread to end.
  static bool on_own_thread();

 private:
  // An io_context whose shutdown can be asked for before its destruction: every context of the
  // runtime lets go of its pending work (which may hold objects of another context) before any
  // context is destroyed.
  class Context : public asio::io_context {
   public:
    using asio::io_context::io_context;
    void shut_down() { shutdown(); }
  };
  struct Lane {
    Context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
  };

  Context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::mutex lanes_mutex_;
  bool lanes_closed_ = false;  // set by the destructor: no lane starts after it
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::size_t next_lane_ = 0;
  BlockingPool blocking_;
};

// Suspends the calling coroutine.
Task<> sleep_for(std::chrono::steady_clock::duration d);

enum class WaitError { Timeout, Closed };
std::string_view to_string(WaitError e);

// A one-shot channel: at most one value goes from any thread to one awaiting coroutine. The sender
// dropped without a value closes the channel.
namespace detail {

// Resumes a waiting coroutine exactly once, on its own executor, whoever asks first.
template <class Handler>
class WakeOnce {
 public:
  explicit WakeOnce(Handler handler) : handler_(std::move(handler)) {}
  void wake() {
    if (woken_.exchange(true)) return;
    auto executor = asio::get_associated_executor(handler_);
    asio::post(executor, [handler = std::move(handler_)]() mutable { std::move(handler)(); });
  }

 private:
  std::atomic<bool> woken_{false};
  Handler handler_;
};

template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool closed = false;
  // The waiting receiver's wake-up, stored under the mutex together with the check that found
  // nothing yet: a value or a close that comes after the check finds it, whichever thread it is on.
  std::function<void()> wake;
};

}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // Gives the value; false when the channel already had one or was closed.
  bool send(T value) {
    if (!state_) return false;
    auto s = std::exchange(state_, nullptr);
    std::function<void()> wake;
    {
      std::lock_guard lock(s->mutex);
      if (s->closed || s->value) return false;
      s->value = std::move(value);
      wake = std::exchange(s->wake, nullptr);
    }
    if (wake) wake();
    return true;
  }

 private:
  void close() {
    if (!state_) return;
    auto s = std::exchange(state_, nullptr);
    std::function<void()> wake;
    {
      std::lock_guard lock(s->mutex);
      s->closed = true;
      wake = std::exchange(s->wake, nullptr);
    }
    if (wake) wake();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

  // Waits for the value at most `timeout`. The check for a value and the storing of the wake-up
  // happen under one lock inside the wait's start, so a sender on any thread, at any moment, either
  // finds the wake-up or left its value for the check.
  Task<std::expected<T, WaitError>> wait(std::chrono::steady_clock::duration timeout) {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, &timer](auto handler) {
          auto once = std::make_shared<detail::WakeOnce<decltype(handler)>>(std::move(handler));
          {
            std::lock_guard lock(state_->mutex);
            if (!state_->value && !state_->closed) {
              state_->wake = [once] { once->wake(); };
              timer.async_wait([once](const boost::system::error_code&) { once->wake(); });
              return;
            }
          }
          once->wake();
        },
        asio::use_awaitable);
    {
      std::lock_guard lock(state_->mutex);
      state_->wake = nullptr;
    }
    timer.cancel();
    std::lock_guard lock(state_->mutex);
    if (state_->value) co_return std::move(*state_->value);
    if (state_->closed) co_return std::unexpected(WaitError::Closed);
    co_return std::unexpected(WaitError::Timeout);
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// ---- implementation of Runtime::blocking ----

template <class F, class R>
Task<R> Runtime::blocking(F fn) {
  using Result = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto [tx, rx] = one_shot<std::pair<std::optional<Result>, std::exception_ptr>>();
  auto sender = std::make_shared<decltype(tx)>(std::move(tx));
  blocking_.post([sender, fn = std::move(fn)]() mutable {
    // The exception is sent after its handler has ended: the handler's hold on it is given up before
    // the coroutine can see it, so the coroutine's side always lets it go last, in the order the
    // channel's lock sets (the exception's own count lives in uninstrumented libstdc++).
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        sender->send({Result{}, nullptr});
      } else {
        sender->send({std::optional<Result>(fn()), nullptr});
      }
      return;
    } catch (...) {
      error = std::current_exception();
    }
    sender->send({std::nullopt, std::move(error)});
  });
  for (;;) {
    auto got = co_await rx.wait(std::chrono::hours(24));
    if (!got && got.error() == WaitError::Timeout) continue;
    if (!got) throw std::runtime_error("blocking job ended without a result");
    if (got->second) std::rethrow_exception(got->second);
    if constexpr (std::is_void_v<R>)
      co_return;
    else
      co_return std::move(*got->first);
  }
}

}  // namespace fw
