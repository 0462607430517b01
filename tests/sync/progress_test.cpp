/*
 * Compares the whole progress record, as JSON text, with what the application state, the staging
 * folder and the engine's logs should add up to. The main test sets up one busy state and then
 * changes it step by step, carrying the expected record along so that a field which moves without
 * reason is caught. The engine process is made up: a seam answers for its state, and the same
 * seams supply the clock. The order of the steps matters, since each builds on the one before.
 */
#include "sync/progress.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "engine_fixture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class Progress : public engine_test::EngineFixture {};

TEST_F(Progress, FreshRunWithoutLicencePath) {
  // The text is compared as a whole, so the order of the fields is pinned as well as their values.
  EXPECT_EQ(velquin::daemon_progress_json(velquin::get_daemon_progress(*state)).dump(),
            R"({"queued":0,"ready":false,"ready_note":"Upload service is not running.","auto_sync_running":false,)"
            R"("is_seeding":false,"seed_total":0,"seed_queued":0,"manual_pending":0,"staging_error":null,)"
            R"("engine_error":null,"current_file":null,"upload_rate_bps":null,"upload_rate_unavailable":false,)"
            R"("files_total":0,"files_done":0,"bytes_total":0,"bytes_done":0})");
}

TEST_F(Progress, TheFourForms) {
  engine_test::FakeSeams seams;
  auto running = velquin::platform::ChildProcess::State::running;
  // Captured by reference, so a later step can make the engine exit by changing the local
  // variable.
  seams.child = [&running](velquin::platform::ChildProcess&) { return running; };
  engine_test::ScopedSeams scoped(seams);
  std::ofstream(dirs.staging / "a.raw") << "1";
  std::ofstream(dirs.staging / "b.raw") << "2";
  // The .tmp file is not counted: the queue holds two files, not three.
  std::ofstream(dirs.staging / "c.raw.tmp") << "3";
  std::ofstream(dirs.stdout_log) << "received configuration\nhandling file: /s/a.raw\n";
  std::ofstream(dirs.stderr_log) << "InvalidCertificate\n";
  {
    auto g = velquin::lock_app_state(*state);
    g->session_dirs = dirs;
    g->engine_raw_dir = dirs.staging;
    // The number lies above the highest process id Linux gives out, so no real process can be
    // meant by it.
    g->engine_child.emplace(99999999, -1);
    g->engine_spawned_at = seams.now() - 3s;
    g->handshake_done = true;
    g->is_seeding = true;
    g->seed_total = 10;
    // Six of ten seed files are still to be staged. The two files waiting in staging are added to
    // them, which makes seed_queued 8; under auto-sync, where queued is 0, it is 6.
    g->seed_staged = 4;
    g->manual_pending = 1;
    g->staging_error = "Failed to copy x: y";
    g->files_total = 3;
    g->files_done = 1;
    g->bytes_total = 300;
    g->bytes_done = 100;
    g->upload_rate_unavailable = true;
    // 4,000 bytes over 4 s give the expected rate of 1,000 bytes per second.
    g->io_samples = {{seams.now() - 4s, 4000}};
  }
  const std::string cert =
      "The secure connection to Velquin Tessara could not be verified. Uploads will fail. If this machine is on a "
      "network that inspects traffic, its certificate may need to be trusted.";

  // Each change of state, and the fields of the record it changes; every other field keeps its value
  // of the row before, and the whole record, in its order, is compared each time.
  struct Step {
    const char* change;
    std::function<void()> apply;
    nlohmann::ordered_json fields;
  };
  // Under auto-sync the batch counts read 0 although the state still holds 3, 1, 300 and 100.
  const Step steps[] = {
      {"a running engine with seeding, manual and staged work", [] {},
       {{"queued", 2}, {"ready", true}, {"ready_note", nullptr}, {"auto_sync_running", false}, {"is_seeding", true},
        {"seed_total", 10}, {"seed_queued", 8}, {"manual_pending", 1}, {"staging_error", "Failed to copy x: y"},
        {"engine_error", cert}, {"current_file", "/s/a.raw"}, {"upload_rate_bps", 1000},
        {"upload_rate_unavailable", true}, {"files_total", 3}, {"files_done", 1}, {"bytes_total", 300},
        {"bytes_done", 100}}},
      {"a restart begins", [&] { velquin::lock_app_state(*state)->engine_gate = velquin::EngineGate::Restarting; },
       {{"ready", false}, {"ready_note", "Restarting the upload service…"}, {"current_file", nullptr},
        {"upload_rate_bps", nullptr}, {"upload_rate_unavailable", false}}},
      {"the restart is over and auto-sync runs",
       [&] {
         auto g = velquin::lock_app_state(*state);
         g->engine_gate = velquin::EngineGate::Idle;
         g->auto_sync_running = true;
       },
       {{"queued", 0}, {"ready", true}, {"ready_note", nullptr}, {"auto_sync_running", true}, {"seed_queued", 6},
        {"current_file", "/s/a.raw"}, {"files_total", 0}, {"files_done", 0}, {"bytes_total", 0}, {"bytes_done", 0}}},
      {"the engine has exited", [&] { running = velquin::platform::ChildProcess::State::exited; },
       {{"ready", false}, {"ready_note", "Connecting to Velquin Tessara…"}, {"auto_sync_running", false},
        {"is_seeding", false}, {"seed_total", 0}, {"seed_queued", 0}, {"staging_error", nullptr},
        {"current_file", nullptr}}},
  };
  nlohmann::ordered_json expected = nlohmann::ordered_json::object();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    step.apply();
    for (const auto& [field, value] : step.fields.items()) {
      // Past the first row a field must already be there. A misspelt name would otherwise be added
      // at the end and show up only as a puzzling difference in the text.
      if (&step != &steps[0]) ASSERT_TRUE(expected.contains(field)) << field;
      // Assigning to a key that exists keeps its place in an ordered object, so the expected text
      // stays in the record's order.
      expected[field] = value;
    }
    EXPECT_EQ(velquin::daemon_progress_json(velquin::get_daemon_progress(*state)).dump(), expected.dump());
  }

  // Manual mode with nothing to do: no current file, no rate, whatever the logs say.
  {
    auto g = velquin::lock_app_state(*state);
    g->auto_sync_running = false;
    g->is_seeding = false;
    g->manual_pending = 0;
    // More files staged than the seed total: the remainder has to stop at 0 rather than go below
    // it.
    g->seed_staged = 12;
  }
  running = velquin::platform::ChildProcess::State::running;
  fs::remove(dirs.staging / "a.raw");
  fs::remove(dirs.staging / "b.raw");
  auto idle = velquin::get_daemon_progress(*state);
  EXPECT_EQ(idle.queued, 0u);
  EXPECT_EQ(idle.seed_queued, 0u);
  EXPECT_FALSE(idle.current_file);
  EXPECT_FALSE(idle.upload_rate_bps);
  EXPECT_FALSE(idle.upload_rate_unavailable);
  // The made-up child is taken out while the seams still answer for it; they go at the end of this
  // test.
  velquin::lock_app_state(*state)->engine_child.reset();
}

}  // namespace
