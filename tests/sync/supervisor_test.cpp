/*
 * Drives the engine supervisor by hand, one step per call, and checks what each step leaves in the
 * shared app state, the staging folder, the config files and the log. Two tests swap the process
 * and byte-count probes and the clock for fakes, so sampling and failures need no real engine; the
 * mode tests start child processes and step until the state settles. All of them read and write
 * the state under its lock, and release that lock before calling a function that takes the whole
 * state.
 */
#include "sync/supervisor.hpp"

#include <signal.h>

#include <fstream>

#include "commands/sync.hpp"
#include "engine_fixture.hpp"
#include "sync/log_readback.hpp"
#include "sync/sweep.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine_test::count_of;
using engine_test::eventually;
using test_support::read_text;

namespace {

class Supervisor : public engine_test::EngineFixture {
 protected:
  // Steps the supervisor until `done` holds, as the ticker would.
  bool step_until(const std::function<bool(velquin::AppStateRecord&)>& done) {
    // The step runs before the lock is taken, and the lock ends with the round, so the next step
    // starts without it. `done` gets the record already locked and need not lock it again.
    return eventually([&] {
      velquin::supervise_engine(*state);
      auto g = velquin::lock_app_state(*state);
      return done(*g);
    });
  }
  // A child alone is not enough: the handshake must be done too, and auto-sync must be off, or a
  // freshly spawned or auto-mode engine would pass.
  static bool ready_manual(velquin::AppStateRecord& s) {
    return s.engine_child && s.handshake_done && !s.auto_sync_running;
  }
};

TEST_F(Supervisor, IoSamplingTurnsCountsIntoSamples) {
  engine_test::FakeSeams seams;
  // Captured by reference, so assigning it later changes what the next probe reads; nullopt plays
  // a reading that failed.
  std::optional<std::uint64_t> count = 100;
  int probes = 0;
  seams.probe = [&](std::uint32_t) {
    ++probes;
    return count;
  };
  // The pid put in the record below is made up, so the fake has to answer that it is running.
  seams.child = [](velquin::platform::ChildProcess&) { return velquin::platform::ChildProcess::State::running; };
  engine_test::ScopedSeams scoped(seams);
  {
    auto g = velquin::lock_app_state(*state);
    g->engine_child.emplace(99999999, -1);
    g->auto_sync_running = true;  // keeps the step away from restarts
  }
  // Returns a copy and lets go of the lock at once, so a step may follow directly.
  auto samples = [&] { return velquin::lock_app_state(*state)->io_samples; };

  velquin::supervise_engine(*state);  // baseline only
  EXPECT_TRUE(samples().empty());
  velquin::supervise_engine(*state);  // under a second later: no probe
  EXPECT_EQ(probes, 1);
  seams.advance(1s);
  // 350 against the baseline of 100 gives one sample of 250 bytes.
  count = 350;
  velquin::supervise_engine(*state);
  ASSERT_EQ(samples().size(), 1u);
  EXPECT_EQ(samples()[0].bytes, 250u);
  seams.advance(1s);
  count = 300;  // went down: no sample, new baseline
  velquin::supervise_engine(*state);
  EXPECT_EQ(samples().size(), 1u);
  seams.advance(1s);
  // A failed reading raises the flag but leaves the baseline at 300, the value taken when the
  // count went down.
  count = std::nullopt;
  velquin::supervise_engine(*state);
  EXPECT_TRUE(velquin::lock_app_state(*state)->upload_rate_unavailable);
  EXPECT_EQ(velquin::lock_app_state(*state)->io_baseline.write_count, 300u);
  seams.advance(15s);
  // With no child there is nothing to measure: the step clears the flag, the baseline and the
  // samples.
  velquin::lock_app_state(*state)->engine_child.reset();
  velquin::supervise_engine(*state);
  auto g = velquin::lock_app_state(*state);
  EXPECT_FALSE(g->upload_rate_unavailable);
  EXPECT_FALSE(g->io_baseline.pid);
  EXPECT_FALSE(g->io_baseline.write_count);
  EXPECT_TRUE(g->io_samples.empty());
  // The four probes read 100, 350, 300 and nothing; the step under a second later and the one
  // without a child add none.
  EXPECT_EQ(probes, 4);
}

TEST_F(Supervisor, CountsDepartedFilesWithinTheBatch) {
  {
    auto g = velquin::lock_app_state(*state);
    g->engine_raw_dir = dirs.staging;
    g->auto_sync_running = true;
    // Totals are set low on purpose: five departed files of 3 bytes would give 2 + 5 = 7 files and
    // 15 bytes, but the counters stop at 3 and 10.
    g->files_total = 3;
    g->files_done = 2;
    g->bytes_total = 10;
  }
  for (int i = 0; i < 5; ++i) std::ofstream(dirs.staging / ("f" + std::to_string(i))) << "abc";
  std::ofstream(dirs.staging / "kept") << "x";
  // The first step notes what is in the folder; the second can tell departures only by comparing
  // with it.
  velquin::supervise_engine(*state);
  for (int i = 0; i < 5; ++i) fs::remove(dirs.staging / ("f" + std::to_string(i)));
  fs::remove(dirs.staging / "kept");
  std::ofstream(dirs.staging / "kept") << "replaced";  // same path: not departed
  velquin::supervise_engine(*state);
  auto g = velquin::lock_app_state(*state);
  EXPECT_EQ(g->files_done, 3u);
  EXPECT_EQ(g->bytes_done, 10u);
}

TEST_F(Supervisor, APanickingStepIsLoggedOncePerText) {
  // Carries the last logged text from call to call, which is how the second "boom" stays out of
  // the log.
  std::optional<std::string> last;
  engine_test::FakeSeams seams;
  seams.child = [](velquin::platform::ChildProcess&) -> velquin::platform::ChildProcess::State {
    throw std::runtime_error("boom");
  };
  engine_test::ScopedSeams scoped(seams);
  velquin::lock_app_state(*state)->engine_child.emplace(99999999, -1);
  velquin::lock_app_state(*state)->auto_sync_running = true;
  velquin::supervise_engine_guarded(*state, last);
  velquin::supervise_engine_guarded(*state, last);
  EXPECT_EQ(count_of(uploader_log(), "ticker: a step panicked; stepping continues: boom\n"), 1u);
  seams.child = [](velquin::platform::ChildProcess&) { return velquin::platform::ChildProcess::State::running; };
  velquin::supervise_engine_guarded(*state, last);
  // An int is no std::exception and has no text, so the guard logs a fixed phrase instead.
  seams.child = [](velquin::platform::ChildProcess&) -> velquin::platform::ChildProcess::State { throw 42; };
  velquin::supervise_engine_guarded(*state, last);
  EXPECT_NE(uploader_log().find("stepping continues: panicked with a non-string payload"), std::string::npos);
  velquin::lock_app_state(*state)->engine_child.reset();
}

TEST_F(Supervisor, RestartAfterIdleFailureIsLoggedOnceWhileTheTextStays) {
  {
    auto g = velquin::lock_app_state(*state);
    g->license_path = "lic";
    // The folder does not exist, so the engine can't be spawned, while the licence path makes the
    // supervisor want one.
    g->engine_binary = tmp.path() / "missing" / "velquin_sync";
  }
  for (int i = 0; i < 4; ++i) velquin::supervise_engine(*state);
  EXPECT_EQ(count_of(uploader_log(), "] daemon: restart after idle failed: Failed to spawn "), 1u);
}

// One long run in which each phase starts from the engine the previous one left, so the order of
// the phases matters.
TEST_F(Supervisor, KeepsTheEngineAliveAndSwitchesModes) {
  // Setting a licence path starts a manual-mode engine.
  velquin::supervise_engine(*state);
  EXPECT_FALSE(velquin::lock_app_state(*state)->engine_child);
  velquin::lock_app_state(*state)->license_path = "/lab/instr.lic";
  ASSERT_TRUE(step_until(ready_manual));
  const pid_t first = velquin::lock_app_state(*state)->engine_child->pid();

  // A killed engine is replaced.
  ::kill(first, SIGKILL);
  // The pid is compared as well because the record can still look ready until a step notices the
  // death.
  ASSERT_TRUE(step_until([&](velquin::AppStateRecord& s) { return ready_manual(s) && s.engine_child->pid() != first; }));

  // Pending manual files refuse auto-sync with the exact object.
  velquin::lock_app_state(*state)->manual_pending = 1;
  auto refused = velquin::start_sync(*state, (tmp.path() / "watched").string());
  ASSERT_FALSE(refused);
  // Comparing the whole dump pins the key order, the retryable flag and the singular "1 file is".
  EXPECT_EQ(velquin::mcp_error_json(refused.error()).dump(),
            R"({"kind":"INTERNAL","retryable":false,"message":"1 file is still being prepared for upload. Wait for )"
            R"(the manual upload to finish before starting Auto Sync."})");
  velquin::lock_app_state(*state)->manual_pending = 0;
  std::ofstream(dirs.staging / "a.raw.tmp") << "not counted";
  std::ofstream(dirs.staging / ".hidden") << "not counted";

  // Auto-sync on a folder; the stand-in ends it by exiting, and a manual engine comes back.
  fs::create_directories(tmp.path() / "watched");
  ::setenv("VELQUIN_SYNC_EXIT_AFTER", "1", 1);
  // The variable is set just around this call: the engine spawned here inherits it, while the
  // manual engine that later steps start must not, or it would exit too.
  auto started = velquin::start_sync(*state, (tmp.path() / "watched").string());
  ::unsetenv("VELQUIN_SYNC_EXIT_AFTER");
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(velquin::sync_status_json(*started).dump(), R"({"running":true,"message":"Auto-sync started"})");
  // A second start is answered as a success, even for another folder. No step has run since the
  // first, so the record still says running even if the child has already exited.
  EXPECT_EQ(velquin::start_sync(*state, "/other")->message, "Already running");
  {
    auto g = velquin::lock_app_state(*state);
    EXPECT_TRUE(g->auto_sync_running);
    EXPECT_EQ(g->engine_config_path, dirs.config / "auto.conf");
    EXPECT_FALSE(fs::exists(dirs.config / "daemon.conf"));
    EXPECT_EQ(g->engine_raw_dir, dirs.staging);
  }
  EXPECT_NE(read_text(dirs.config / "auto.conf").find("confirmation_delay = \"5s\""), std::string::npos);
  // Waits for the child as well as the flag, since auto-sync can be off before the manual engine
  // is back.
  ASSERT_TRUE(step_until([](velquin::AppStateRecord& s) { return !s.auto_sync_running && s.engine_child; }));
  EXPECT_EQ(velquin::lock_app_state(*state)->engine_config_path, dirs.config / "daemon.conf");
  EXPECT_FALSE(fs::exists(dirs.config / "auto.conf"));

  // stop_sync answers its text and leaves a manual engine.
  auto stopped = velquin::stop_sync(*state);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(velquin::sync_status_json(*stopped).dump(),
            R"({"running":false,"message":"Auto-sync stopped; daemon restarted"})");
  ASSERT_TRUE(step_until(ready_manual));

  // Files in staging refuse auto-sync too (a folder the engine does not drain).
  const fs::path other = tmp.path() / "other-staging";
  fs::create_directories(other / "sub");
  std::ofstream(other / "x.raw") << "1";
  // Subfolders count too: x.raw and sub/y.raw make the 2 files in the message.
  std::ofstream(other / "sub" / "y.raw") << "2";
  velquin::lock_app_state(*state)->engine_raw_dir = other;
  auto held = velquin::start_sync(*state, "/x");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, "2 files are still uploading. Wait for the queue to empty before starting Auto Sync.");
  EXPECT_FALSE(velquin::lock_app_state(*state)->auto_sync_running);
}

TEST_F(Supervisor, InitDaemonRestartsTheManualEngine) {
  auto refused = velquin::init_daemon(*state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "License path not set");
  EXPECT_NE(uploader_log().find("] init_daemon: license_path=<NOT SET>\n"), std::string::npos);
  velquin::lock_app_state(*state)->license_path = "lic";
  auto answer = velquin::init_daemon(*state);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->ready_note, "Connecting to Velquin Tessara\u2026");
  // Success means the engine was started, not that it is connected; the note tells the user to
  // wait.
  EXPECT_FALSE(answer->ready);
  // The licence is still set, so this refusal comes from the seeding flag alone.
  velquin::lock_app_state(*state)->is_seeding = true;
  EXPECT_EQ(velquin::init_daemon(*state).error().message,
            "Existing files are still being uploaded. Stop the sync before changing the destination.");
}

}  // namespace
