// CPU time the program spends with its supervisor ticking (500 ms) over an idle manual-mode engine,
// reported per minute of wall time beside the target: under 0.5% of one core.
//
//   idle_supervisor_bench [seconds=60]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "bench_util.hpp"
#include "core/state.hpp"
#include "sync/engine_gate.hpp"
#include "sync/session.hpp"
#include "sync/supervisor.hpp"

namespace fs = std::filesystem;

namespace {

double cpu_seconds() {
  struct rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const fs::path root = bench::make_temp_dir(fs::temp_directory_path(), "idle");
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  if (!velquin::init_session_dir(root / "data")) return 1;
  auto state = velquin::new_app_state();
  velquin::lock_app_state(*state)->license_path = "/lab/instr.lic";

  // Let the engine start and hand-shake before measuring.
  std::jthread ticker = velquin::start_supervisor_ticker(state);
  for (int i = 0; i < 100 && !velquin::lock_app_state(*state)->handshake_done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool ready = velquin::lock_app_state(*state)->handshake_done;

  const double cpu0 = cpu_seconds();
  const double wall = bench::seconds_of([&] { std::this_thread::sleep_for(std::chrono::seconds(seconds)); });
  const double cpu = cpu_seconds() - cpu0;
  const double per_minute = cpu / wall * 60;
  std::printf("idle supervisor over %.0f s (engine %s)\n", wall, ready ? "hand-shaken and idle" : "NOT READY");
  std::printf("  program CPU time per minute   %8.2f ms   %.4f%% of one core\n", per_minute * 1000,
              cpu / wall * 100);
  std::printf("  target                        %8.2f ms   0.5000%% of one core\n", 0.005 * 60 * 1000);
  ticker.request_stop();
  ticker.join();
  velquin::stop_engine_for_exit(*state);
  std::error_code ec;
  fs::remove_all(root, ec);
}
