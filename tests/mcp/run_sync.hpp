// Runs one coroutine to its end on a private io_context, for tests of coroutine code.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "framework/runtime.hpp"

namespace velquin::mcp::testing {

template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// Runs one coroutine to its end on a runtime's own threads and waits for it. Code that hands work to
// the runtime's blocking pool is tested this way: the pool may still hold on to the runtime's timers
// for a moment after the coroutine ended, so the context they belong to must outlive it.
template <class T>
T run_on(fw::Runtime& runtime, boost::asio::awaitable<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  boost::asio::co_spawn(runtime.executor(), std::move(task), [&promise](std::exception_ptr e, T value) {
    if (e) {
      promise.set_exception(e);
    } else {
      promise.set_value(std::move(value));
    }
  });
  return future.get();
}

inline void run_on(fw::Runtime& runtime, boost::asio::awaitable<void> task) {
  run_on(runtime, [](boost::asio::awaitable<void> inner) -> boost::asio::awaitable<bool> {
    co_await std::move(inner);
    co_return true;
  }(std::move(task)));
}

}  // namespace velquin::mcp::testing
