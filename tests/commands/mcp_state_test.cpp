/*
 * Exercises the agent's shared state: the status snapshot and its JSON, the lock after a holder
 * threw, the daily call count with its list of recent calls, and the choice of the bridge file.
 * Tests that need state create fresh handles, change it through count_tool_call or a guard from
 * lock_agent_state, and read it back under a new guard. A guard has to be gone before the same
 * state is locked again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "mcp/state/state.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using velquin::AuditDecision;

// Dumps are compared with this as text, so key order counts, and an absent value must appear as
// null and not be dropped.
const char* const fresh_status_json =
    R"({"enabled":false,"address":null,"endpoint_path":null,"shim_path":null,"on_since_ms":null,)"
    R"("clients":[],"calls_today":0,"recent":[],"call_in_flight":false,"needs_attention":false,)"
    R"("mode":"read_only","ever_enabled":false,"sign_in_expired":false,)"
    R"("identity":{"user_email":null,"user_expires_ms":null,"lab_key_hint":null,"lab_code":null},)"
    R"("preflight":null,"pending":null})";

TEST(AgentStatus, FreshSnapshotWritesEveryAbsentValueAsNull) {
  auto mcp = velquin::new_mcp_state();
  auto app = velquin::new_app_state();
  auto status = velquin::agent_status_snapshot(*mcp, *app, std::nullopt, std::nullopt);
  EXPECT_EQ(velquin::agent_status_json(status).dump(), fresh_status_json);
}

// The snapshot is a filled-in copy: /data/app becomes /data/app/mcp/endpoint.json, and the bridge
// path is passed on unchanged. The key hint is eight bullets and the last four characters; this
// key has 15 characters, so the number of bullets does not follow its length.
TEST(AgentStatus, SnapshotFillsPathsAndKeyHint) {
  auto mcp = velquin::new_mcp_state();
  auto app = velquin::new_app_state();
  velquin::lock_app_state(*app)->api_key = "secret-key-1234";
  auto status = velquin::agent_status_snapshot(*mcp, *app, std::filesystem::path("/data/app"),
                                               std::string("/bin/velquin-mcp"));
  EXPECT_EQ(status.endpoint_path, "/data/app/mcp/endpoint.json");
  EXPECT_EQ(status.shim_path, "/bin/velquin-mcp");
  EXPECT_EQ(status.identity.lab_key_hint, "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022" "1234");
  // The stored status is left as it was.
  EXPECT_EQ(velquin::agent_status_json(velquin::agent_status_clone(*velquin::lock_agent_state(*mcp))).dump(),
            fresh_status_json);
}

TEST(AgentStatus, FilledRecordsKeepTheirKeyOrder) {
  velquin::AgentStatus status;
  status.clients.push_back({"claude", "s1", 5});
  status.preflight = velquin::PreflightSummary{{{"/p", "orientation", velquin::ProbeVerdict::gone, true}},
                                               {"orientation"}, true, false};
  // The arguments go in as b, a and come out as a, b because nlohmann::json sorts its keys, while
  // the record's own keys keep a fixed order.
  status.pending = velquin::PendingConfirmation{7, "tessara_request", velquin::ToolClass::always_confirm,
                                                nlohmann::json{{"b", 1}, {"a", 2}}, std::nullopt, 99};
  auto json = velquin::agent_status_json(status);
  EXPECT_EQ(json["clients"].dump(), R"([{"name":"claude","session":"s1","since_ms":5}])");
  EXPECT_EQ(json["preflight"].dump(),
            R"({"results":[{"path":"/p","capability":"orientation","verdict":"gone","confirmed":true}],)"
            R"("degraded":["orientation"],"core_failed":true,"inconclusive":false})");
  EXPECT_EQ(json["pending"].dump(),
            R"({"id":7,"tool":"tessara_request","class":"always_confirm","args":{"a":2,"b":1},)"
            R"("client":null,"expires_at_ms":99})");
}

// The change made before the throw is kept. The next lock reports the failed holder on stderr and
// clears the mark, so the lock after it writes nothing.
TEST(AgentState, HolderThatThrowsIsRecoveredFromOnce) {
  auto mcp = velquin::new_mcp_state();
  try {
    auto guard = velquin::lock_agent_state(*mcp);
    guard->status.enabled = true;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  testing::internal::CaptureStderr();
  { EXPECT_TRUE(velquin::lock_agent_state(*mcp)->status.enabled); }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "agent state mutex was poisoned; recovering\n");
  testing::internal::CaptureStderr();
  { EXPECT_TRUE(velquin::lock_agent_state(*mcp)->status.enabled); }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// With 21 calls the oldest, tool1, drops off the list of 20, while calls_today still counts all
// 21.
TEST(ActivityCounters, TwentyNewestKeptNewestFirst) {
  auto mcp = velquin::new_mcp_state();
  for (int i = 1; i <= 21; ++i)
    velquin::count_tool_call(*mcp, "2026-03-01T10:00:00Z", "tool" + std::to_string(i),
                             AuditDecision::auto_approved, i);
  auto guard = velquin::lock_agent_state(*mcp);
  ASSERT_EQ(guard->status.recent.size(), 20u);
  EXPECT_EQ(guard->status.recent.front().tool, "tool21");
  EXPECT_EQ(guard->status.recent.back().tool, "tool2");
  EXPECT_EQ(guard->status.calls_today, 21u);
}

TEST(ActivityCounters, NewUtcDayRestartsAtOneAndCountSaturates) {
  using namespace std::chrono;
  auto mcp = velquin::new_mcp_state();
  auto before_midnight = sys_days{2026y / March / 1} + 23h + 59min + 59s;
  auto after_midnight = before_midnight + 1s;
  // Fractions are cut and not rounded: 23:59:59.9 rounded up would already belong to the next day.
  EXPECT_EQ(velquin::utc_time_text(before_midnight + 900ms), "2026-03-01T23:59:59Z");
  EXPECT_EQ(velquin::utc_time_text(after_midnight), "2026-03-02T00:00:00Z");

  velquin::count_tool_call(*mcp, velquin::utc_time_text(before_midnight), "a", AuditDecision::refused, 0);
  velquin::count_tool_call(*mcp, velquin::utc_time_text(before_midnight), "b", AuditDecision::denied, 0);
  EXPECT_EQ(velquin::lock_agent_state(*mcp)->status.calls_today, 2u);
  // The day comes from the time text passed in and not from the clock. It differs from the stored
  // day, so the count restarts at 1 instead of reaching 3; the refused and denied calls before it
  // had counted too.
  velquin::count_tool_call(*mcp, velquin::utc_time_text(after_midnight), "c", AuditDecision::approved, 3);
  {
    auto guard = velquin::lock_agent_state(*mcp);
    EXPECT_EQ(guard->status.calls_today, 1u);
    EXPECT_EQ(guard->calls_day, "2026-03-02");
    EXPECT_EQ(guard->status.recent.front(),
              (velquin::RecentCall{"2026-03-02T00:00:00Z", "c", AuditDecision::approved, 3}));
    // The largest 32-bit value: one more call on the same day must leave it there, where wrapping
    // would give 0.
    guard->status.calls_today = 4294967295u;
  }
  velquin::count_tool_call(*mcp, "2026-03-02T00:00:01Z", "d", AuditDecision::timed_out, 0);
  EXPECT_EQ(velquin::lock_agent_state(*mcp)->status.calls_today, 4294967295u);
}

// Goes from no file to the triple name alone to both. Each file holds a single byte, so being
// present is enough to be chosen, and each temporary stream closes its file before the next check.
TEST(BridgePath, PlainNameWinsThenTheTripleName) {
  const test_support::TempDir scratch("bridge-path");
  const auto& dir = scratch.path();
  EXPECT_EQ(velquin::bridge_path_in(dir), std::nullopt);
  std::ofstream(dir / "velquin-mcp-x86_64-unknown-linux-gnu").put('x');
  EXPECT_EQ(velquin::bridge_path_in(dir), (dir / "velquin-mcp-x86_64-unknown-linux-gnu").string());
  std::ofstream(dir / "velquin-mcp").put('x');
  EXPECT_EQ(velquin::bridge_path_in(dir), (dir / "velquin-mcp").string());
}

}  // namespace
