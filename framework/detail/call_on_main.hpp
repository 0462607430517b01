// call_on_main: waits on a future for work posted to the main thread.
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace fw {

template <class F>
auto call_on_main(F fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (on_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  auto job = std::make_shared<F>(std::move(fn));
  run_on_main([promise, job] {
    try {
      if constexpr (std::is_void_v<R>) {
        (*job)();
        promise->set_value();
      } else {
        promise->set_value((*job)());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return future.get();
}

}  // namespace fw
