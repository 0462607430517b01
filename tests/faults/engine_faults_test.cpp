// The stand-in engine under the program's own supervisor when it fails: killed in the middle of a
// batch of dropped files, and exiting at once a thousand times in a row.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "commands/sync.hpp"
#include "engine_fixture.hpp"
#include "mcp/state/state.hpp"
#include "mcp/tools/readiness.hpp"
#include "sync/progress.hpp"
#include "sync/staging_entries.hpp"
#include "sync/supervisor.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine_test::eventually;
using test_support::read_text;

namespace {

class EngineFaults : public engine_test::EngineFixture {
 protected:
  // The supervisor's steps on a thread of the test's own, stopped with the test.
  void start_supervisor(std::chrono::milliseconds interval) {
    supervising_ = std::thread([this, interval] {
      while (!stop_) {
        velquin::supervise_engine(*state);
        std::this_thread::sleep_for(interval);
      }
    });
  }
  void TearDown() override {
    stop_ = true;
    if (supervising_.joinable()) supervising_.join();
    EngineFixture::TearDown();
  }

  pid_t engine_pid() {
    auto g = velquin::lock_app_state(*state);
    return g->engine_child ? g->engine_child->pid() : -1;
  }

  std::atomic<bool> stop_{false};
  std::thread supervising_;
};

TEST_F(EngineFaults, KilledMidBatchEveryDroppedFileIsUploadedWhole) {
  const fs::path copies = tmp.path() / "uploaded";
  ::setenv("VELQUIN_SYNC_SETTLE_MS", "0", 1);
  ::setenv("VELQUIN_SYNC_COPY_TO", copies.c_str(), 1);
  ::setenv("VELQUIN_SYNC_RATE", "4000000", 1);  // 6 MB take about a second and a half
  velquin::lock_app_state(*state)->license_path = "lic";
  start_supervisor(50ms);
  ASSERT_TRUE(eventually([&] { return velquin::lock_app_state(*state)->handshake_done; }));

  const fs::path source = tmp.path() / "drop";
  fs::create_directories(source);
  std::vector<fs::path> files;
  for (int i = 0; i < 60; ++i) {
    files.push_back(source / ("run-" + std::to_string(i) + ".raw"));
    std::string bytes(100'000, '\0');
    for (size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>((i * 31 + j * 7) % 251);
    std::ofstream(files.back(), std::ios::binary) << bytes;
  }
  auto queued = velquin::copy_to_daemon(state, {source.string()});
  ASSERT_TRUE(queued) << queued.error().message;
  ASSERT_EQ(*queued, 60u);

  const auto uploaded = [&] {
    std::error_code ec;
    return fs::exists(copies / "drop", ec) ? velquin::count_files_in(copies / "drop") : 0;
  };
  // Killed twice, each time with files uploaded, in flight and waiting.
  std::set<pid_t> killed;
  for (const std::uint64_t after : {10u, 30u}) {
    ASSERT_TRUE(eventually([&] { return uploaded() >= after; }));
    const pid_t pid = engine_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    killed.insert(pid);
    ASSERT_TRUE(eventually([&] {
      const pid_t now = engine_pid();
      return now > 0 && !killed.contains(now) && velquin::lock_app_state(*state)->handshake_done;
    })) << "the supervisor did not start the engine again";
  }

  ASSERT_TRUE(eventually([&] {
    return velquin::lock_app_state(*state)->manual_pending == 0 && velquin::count_files_in(dirs.staging) == 0 &&
           uploaded() == files.size();
  }, 120s)) << uploaded() << " of " << files.size() << " uploaded";
  for (const auto& file : files) EXPECT_EQ(read_text(copies / "drop" / file.filename()), read_text(file)) << file;
  const auto progress = velquin::get_daemon_progress(*state);
  EXPECT_FALSE(progress.staging_error) << *progress.staging_error;
}

TEST_F(EngineFaults, ExitingAtOnceAThousandTimesKeepsTheLogSmallAndTheCommandsAnswering) {
  ::setenv("VELQUIN_SYNC_EXIT_AFTER", "0", 1);
  velquin::lock_app_state(*state)->license_path = "lic";

  // The front end's progress poll and the agent's status tool, timed, while the engine dies.
  const auto agent = velquin::new_mcp_state();
  std::atomic<bool> polling{true};
  std::vector<std::chrono::microseconds> waits;
  std::thread poller([&] {
    while (polling) {
      const auto t0 = std::chrono::steady_clock::now();
      const auto progress = velquin::daemon_progress_json(velquin::get_daemon_progress(*state));
      (void)velquin::mcp::readiness_report(*agent, *state).dump();
      waits.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0));
      std::this_thread::sleep_for(2ms);
    }
  });

  std::set<pid_t> engines;
  const auto t0 = std::chrono::steady_clock::now();
  while (engines.size() < 1000 && std::chrono::steady_clock::now() - t0 < 240s) {
    velquin::supervise_engine(*state);
    if (const pid_t pid = engine_pid(); pid > 0) engines.insert(pid);
    std::this_thread::sleep_for(200us);
  }
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  polling = false;
  poller.join();
  ASSERT_EQ(engines.size(), 1000u) << "restarts in " << std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()
                                   << " s";

  std::sort(waits.begin(), waits.end());
  ASSERT_FALSE(waits.empty());
  const auto p99 = waits[waits.size() * 99 / 100];
  const auto longest = waits.back();
  const auto log_size = fs::file_size(dirs.stdout_log.parent_path() / "uploader.log");
  std::printf("1000 restarts in %lld ms; %zu polls, p99 %lld us, longest %lld us; uploader.log %llu bytes\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
              waits.size(), static_cast<long long>(p99.count()), static_cast<long long>(longest.count()),
              static_cast<unsigned long long>(log_size));
  EXPECT_LT(p99, 100ms);
  EXPECT_LT(longest, 1s);
  // The same start, a thousand times, is told in full once; each start after it in two short lines,
  // its pid and its handshake (about 90 bytes, where the whole block took 460).
  EXPECT_LT(log_size, 100u * 1024u) << uploader_log().substr(0, 2000);
  const std::string log = uploader_log();
  EXPECT_EQ(engine_test::count_of(log, "] binary_path:   "), 1u);
  EXPECT_EQ(engine_test::count_of(log, "] spawn: OK pid="), 1000u);
}

}  // namespace
