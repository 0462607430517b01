#include "framework/trace.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace fw {

namespace {
std::atomic<bool> tracing{false};
}

void set_startup_trace(bool on) { tracing.store(on, std::memory_order_relaxed); }

bool startup_trace_on() { return tracing.load(std::memory_order_relaxed); }

void startup_mark(std::string_view step) {
  if (!startup_trace_on()) return;
  // Wall-clock time, so that a script can set it against the moment it started the program.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::fprintf(stderr, "startup-trace %lld.%06ld %.*s\n", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000,
               static_cast<int>(step.size()), step.data());
  std::fflush(stderr);
}

}  // namespace fw
