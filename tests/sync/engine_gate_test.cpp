/*
 * Checks how a restart of the engine and the exit of the application share one gate in the
 * application state. The first test runs both on their own threads and holds the restart inside
 * its kill step through a seam, so that each value of the gate can be seen before the next step is
 * let go. The later tests cover an exit with no restart under way, and the marking done by
 * remove_engine_config on a bare record.
 */
#include <atomic>
#include <future>

#include "commands/sync.hpp"
#include "engine_fixture.hpp"
#include "sync/engine_gate.hpp"
#include "sync/sweep.hpp"

namespace fs = std::filesystem;

namespace {

using engine_test::eventually;

class EngineGateTest : public engine_test::EngineFixture {};

// The guard lives only for this one read, so a loop that polls with it does not keep the lock from
// the thread it watches.
velquin::EngineGate gate_of(velquin::AppState& s) { return velquin::lock_app_state(s)->engine_gate; }

TEST_F(EngineGateTest, ExitDuringARestartClosesTheGateAndStartsNothing) {
  {
    // The block drops the lock before the commands below, which take it for themselves.
    auto guard = velquin::lock_app_state(*state);
    guard->license_path = "lic";
    ASSERT_TRUE(velquin::restart_engine_manual(*guard, "lic"));
  }
  const pid_t first = velquin::lock_app_state(*state)->engine_child->pid();

  std::promise<void> release;
  // std::function needs a callable that can be copied, and a plain future cannot be; the hook
  // therefore waits on a shared one.
  std::shared_future<void> released = release.get_future().share();
  engine_test::FakeSeams seams;
  seams.on_kill = [released] { released.wait(); };
  seams.on_sleep = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  engine_test::ScopedSeams scoped(seams);

  auto command = std::async(std::launch::async, [&] { return velquin::start_sync(*state, "/data/run"); });
  ASSERT_TRUE(eventually([&] { return gate_of(*state) == velquin::EngineGate::Restarting; }));

  // Another command meanwhile: BUSY.
  auto busy = velquin::init_daemon(*state);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, velquin::ErrorKind::BUSY);
  EXPECT_TRUE(busy.error().retryable);
  EXPECT_EQ(busy.error().message, "The upload service is restarting. Try again in a moment.");

  auto exit = std::async(std::launch::async, [&] { velquin::stop_engine_for_exit(*state); });
  // The kill is released only after the exit has left its request. Released earlier, the restart
  // could finish first and there would be no handover to check.
  ASSERT_TRUE(eventually([&] { return gate_of(*state) == velquin::EngineGate::CloseRequested; }));
  release.set_value();

  auto answer = command.get();
  exit.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, velquin::ErrorKind::GUI_SHUTTING_DOWN);
  EXPECT_EQ(velquin::mcp_error_json(answer.error()).dump(),
            R"({"kind":"GUI_SHUTTING_DOWN","retryable":false,"message":"The application is closing."})");
  auto guard = velquin::lock_app_state(*state);
  EXPECT_EQ(guard->engine_gate, velquin::EngineGate::Closed);
  EXPECT_FALSE(guard->engine_child);
  EXPECT_FALSE(guard->auto_sync_running);
  EXPECT_FALSE(velquin::pid_is_running(static_cast<std::uint32_t>(first)));
  // Neither the old engine's configuration nor one for the new run may be left on disk.
  EXPECT_FALSE(fs::exists(dirs.config / "auto.conf"));
  EXPECT_FALSE(fs::exists(dirs.config / "daemon.conf"));
}

TEST_F(EngineGateTest, ExitWithoutARestartStopsTheEngineAndClosesForGood) {
  {
    auto guard = velquin::lock_app_state(*state);
    guard->license_path = "lic";
    ASSERT_TRUE(velquin::restart_engine_manual(*guard, "lic"));
  }
  const pid_t pid = velquin::lock_app_state(*state)->engine_child->pid();
  velquin::stop_engine_for_exit(*state);
  EXPECT_FALSE(velquin::pid_is_running(static_cast<std::uint32_t>(pid)));
  EXPECT_FALSE(fs::exists(dirs.config / "daemon.conf"));
  EXPECT_EQ(gate_of(*state), velquin::EngineGate::Closed);

  // Once closed, the gate still refuses a start with the restart wording, while stop_sync says
  // that the application is closing.
  auto start = velquin::start_sync(*state, "/x");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message, "The upload service is restarting. Try again in a moment.");
  auto init = velquin::init_daemon(*state);
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().kind, velquin::ErrorKind::BUSY);
  auto stop = velquin::stop_sync(*state);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message, "The application is closing.");
}

TEST_F(EngineGateTest, RemoveEngineConfigMarksRestartingEvenWithoutAConfig) {
  velquin::AppStateRecord record;
  EXPECT_FALSE(velquin::remove_engine_config(record));
  EXPECT_EQ(record.engine_gate, velquin::EngineGate::Restarting);
  // A pending close has to survive this call; overwritten with Restarting, the request of a
  // waiting exit would be lost.
  record.engine_gate = velquin::EngineGate::CloseRequested;
  (void)velquin::remove_engine_config(record);
  EXPECT_EQ(record.engine_gate, velquin::EngineGate::CloseRequested);
}

}  // namespace
