// Handlers that GTK, GLib and WebKit call from C. An exception must never unwind through their
// frames: it ends at the handler's top, where one line names the signal or the work (never the data
// it carried), and the handler answers as if it had done nothing. Internal to the framework.
#pragma once

#include <cstdio>
#include <type_traits>
#include <utility>

#include <glib-object.h>

namespace fw::detail {

inline void report_failed_handler(const char* what) noexcept {
  std::fprintf(stderr, "the handler of %s failed with an exception\n", what);
}

// Runs `body`; after an exception, reports `what` and gives `fallback` (or nothing).
template <class F>
void guard(const char* what, F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
    report_failed_handler(what);
  }
}
template <class R, class F>
R guard(const char* what, R fallback, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    report_failed_handler(what);
    return fallback;
  }
}

template <auto Handler>
struct GuardedHandler;

template <class R, class Instance, class... Args, R (*Handler)(Instance*, Args...)>
struct GuardedHandler<Handler> {
  static R call(Instance* instance, Args... args) noexcept {
    try {
      return Handler(instance, args...);
    } catch (...) {
      // The signal being emitted on the instance names the handler.
      const GSignalInvocationHint* hint = g_signal_get_invocation_hint(instance);
      report_failed_handler(hint ? g_signal_name(hint->signal_id) : "a signal");
      if constexpr (!std::is_void_v<R>) return R{};
    }
  }
};

// A signal handler as g_signal_connect takes it: G_CALLBACK(guarded<on_load_changed>). After an
// exception it returns FALSE, nullptr or nothing: what GTK does without a handler.
template <auto Handler>
inline constexpr auto guarded = &GuardedHandler<Handler>::call;

}  // namespace fw::detail
