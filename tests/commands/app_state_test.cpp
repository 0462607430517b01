#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/state.hpp"

namespace {

using velquin::lock_app_state;
using velquin::mask_api_key;

TEST(AppState, StartsEmpty) {
  auto state = velquin::new_app_state();
  auto guard = lock_app_state(*state);
  EXPECT_FALSE(guard->engine_child || guard->license_path || guard->session_dirs || guard->api_key ||
               guard->engine_spawned_at || guard->staging_listing || guard->staging_cancel ||
               guard->io_baseline.write_count || guard->io_baseline.pid);
  EXPECT_TRUE(guard->io_samples.empty());
  EXPECT_EQ(guard->manual_pending + guard->files_total + guard->bytes_done + guard->seed_total +
                guard->stdout_offset + guard->stderr_offset,
            0u);
  EXPECT_FALSE(guard->auto_sync_running || guard->is_seeding || guard->handshake_done ||
               guard->api_key_persisted || guard->api_key_resolved || guard->upload_rate_unavailable);
  EXPECT_EQ(guard->engine_gate, velquin::EngineGate::Idle);
}

TEST(AppState, HolderThatThrowsIsRecoveredFromOnce) {
  auto state = velquin::new_app_state();
  try {
    auto guard = lock_app_state(*state);
    guard->license_path = "/lic/a.lic";
    guard->files_total = 7;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }

  testing::internal::CaptureStderr();
  { EXPECT_EQ(lock_app_state(*state)->license_path, "/lic/a.lic"); }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "state mutex was poisoned by an earlier panic; recovering rather than failing every command "
            "for the rest of the session\n");

  testing::internal::CaptureStderr();
  { EXPECT_EQ(lock_app_state(*state)->files_total, 7u); }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(AppState, LockTakenDuringUnwindingDoesNotPoison) {
  auto state = velquin::new_app_state();
  struct LocksInDestructor {
    velquin::AppState& state;
    ~LocksInDestructor() { lock_app_state(state)->files_done = 1; }
  };
  try {
    LocksInDestructor locker{*state};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  testing::internal::CaptureStderr();
  { EXPECT_EQ(lock_app_state(*state)->files_done, 1u); }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(AppState, MaskApiKey) {
  const std::string bullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
  const struct {
    std::string key;
    std::string masked;
  } cases[] = {
      {"", bullets},
      {"12345678", bullets},
      {"123456789", bullets + "6789"},
      {"abc.def.ghijklmnop", bullets + "mnop"},
      // Characters, not bytes: eight two-byte characters stay hidden; the last four come out whole.
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", bullets},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9x\u00fc", bullets + "\u00e9\u00e9x\u00fc"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_api_key(c.key), c.masked) << c.key;
}

}  // namespace
