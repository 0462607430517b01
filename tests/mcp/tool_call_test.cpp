#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "api/api_client.hpp"
#include "lab_key.hpp"
#include "mcp/records/confirm.hpp"
#include "mcp/tools/handler.hpp"
#include "run_sync.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/fake_tessara/fake_tessara.hpp"

namespace velquin::mcp {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::run_sync;

class ToolCall : public ::testing::Test {
 protected:
  ToolCall() {
    auto shared = std::make_shared<ServerContext>(ServerContext{std::nullopt, agent_, state_, dir_.path()});
    shared->confirmation_timeout = std::chrono::milliseconds(60'000);
    context_ = shared;
    // Calls reach the handler only through a server that runs while agent access is on.
    lock_agent_state(*agent_)->status.enabled = true;
  }

  // The JSON-RPC outcome as text: the result's one text item, or "error {code}: {message}".
  std::string call(const std::string& tool, json arguments = nullptr, std::function<void()> meanwhile = {}) {
    AgentServerHandler handler(context_);
    auto outcome = run_sync([&]() -> boost::asio::awaitable<std::expected<ordered_json, RpcError>> {
      if (meanwhile) boost::asio::post(co_await boost::asio::this_coro::executor, meanwhile);
      co_return co_await handler.call_tool(tool, arguments);
    }());
    if (!outcome) return "error " + std::to_string(outcome.error().code) + ": " + outcome.error().message;
    EXPECT_EQ((*outcome)["isError"], false);
    EXPECT_EQ((*outcome)["content"].size(), 1u);
    EXPECT_EQ((*outcome)["content"][0]["type"], "text");
    return (*outcome)["content"][0]["text"];
  }

  std::vector<json> audit_lines() {
    std::ifstream in(dir_.path() / "mcp" / "audit.jsonl");
    std::vector<json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

  void set_mode(AccessMode mode) { lock_agent_state(*agent_)->status.mode = mode; }
  void set_key(std::optional<std::string> key) { lock_app_state(*state_)->api_key = std::move(key); }
  void set_timeout(std::chrono::milliseconds timeout) {
    std::const_pointer_cast<ServerContext>(context_)->confirmation_timeout = timeout;
  }

  test_support::TempDir dir_;
  McpStateHandle agent_ = new_mcp_state();
  AppStateHandle state_ = new_app_state();
  std::shared_ptr<const ServerContext> context_;
};

const std::string kReadOnly =
    "would change something in Tessara, and agent access is set to read-only. A person can switch it to read and "
    "write in Velquin Tessara Uploader, in the agent access window.";

TEST_F(ToolCall, UnknownToolsLeaveNoTrace) {
  EXPECT_EQ(call("local_stat"), "error -32602: unknown tool: local_stat");
  EXPECT_EQ(call("Local_get_uploader_status"), "error -32602: unknown tool: Local_get_uploader_status");
  PreflightSummary broken;
  broken.core_failed = true;
  lock_agent_state(*agent_)->status.preflight = broken;
  EXPECT_EQ(call("tessara_whoami"), "error -32602: unknown tool: tessara_whoami");
  EXPECT_TRUE(audit_lines().empty());
  EXPECT_EQ(lock_agent_state(*agent_)->status.calls_today, 0u);
}

TEST_F(ToolCall, RefusalsAreRecordedWithDurationZero) {
  EXPECT_EQ(call("tessara_request"),
            "error -32600:  is not a plain path. (Write the path from its leading / with no . or .. segments, no \\, "
            "and no ? or # (pass query parameters separately). No request was made.)");
  EXPECT_EQ(call("tessara_request", {{"method", "GET"}, {"path", "/share-links"}, {"note", "x"}}),
            "error -32600: tessara_request " + kReadOnly);
  const auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["class"], "read");
  EXPECT_EQ(lines[0]["decision"], "refused");
  EXPECT_EQ(lines[0]["args"], "<redacted: arguments were not an object>");
  EXPECT_EQ(lines[0]["duration_ms"], 0);
  EXPECT_EQ(lines[1]["class"], "always_confirm");
  EXPECT_EQ(lines[1]["decision"], "refused");
  EXPECT_EQ(lines[1]["args"].dump(), R"({"method":"GET","note":"<redacted: 1 chars>","path":"/share-links"})");
}

TEST_F(ToolCall, ConfirmationsDecideWhetherTheCallRuns) {
  set_mode(AccessMode::read_write);
  const json grants = {{"method", "GET"}, {"path", "/share-links"}};
  const std::string session_failure =
      "error -32600: No window is available to obtain a Tessara session. ()";
  auto pending_id = [&] { return lock_agent_state(*agent_)->status.pending->id; };

  // What the person is shown to decide on: the method stays readable there and in the audit line.
  json shown;
  EXPECT_EQ(call("tessara_request", grants,
                 [&] {
                   shown = lock_agent_state(*agent_)->status.pending->args;
                   answer_confirmation(*agent_, pending_id(), false);
                 }),
            session_failure);
  EXPECT_EQ(shown.dump(), R"({"method":"GET","path":"/share-links"})");
  EXPECT_EQ(call("tessara_request", grants, [&] { answer_confirmation(*agent_, pending_id(), true); }),
            "error -32600: tessara_request was refused in Velquin Tessara Uploader.");
  set_timeout(std::chrono::milliseconds(1));
  EXPECT_EQ(call("tessara_request", grants),
            "error -32600: tessara_request was not confirmed within 60 seconds and was refused. Nobody answered the "
            "confirmation in Velquin Tessara Uploader.");
  register_confirmation(*agent_, "other", ToolClass::always_confirm, nullptr, std::nullopt, 0);
  EXPECT_EQ(call("tessara_request", grants),
            "error -32600: tessara_request was refused: another call is already waiting to be confirmed. Answer that "
            "one first, then try again.");
  // Reads are never held up by a pending confirmation.
  EXPECT_TRUE(call("local_get_uploader_status").starts_with(R"({"can_create_or_change":false,)"));

  const auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 5u);
  const std::pair<std::string, std::string> expected[] = {{"always_confirm", "approved"},
                                                          {"always_confirm", "denied"},
                                                          {"always_confirm", "timed_out"},
                                                          {"always_confirm", "refused"},
                                                          {"read", "auto_approved"}};
  EXPECT_EQ(lines[0]["args"], shown);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["class"], expected[i].first) << i;
    EXPECT_EQ(lines[i]["decision"], expected[i].second) << i;
    if (i > 0 && i < 4) {
      EXPECT_EQ(lines[i]["duration_ms"], 0) << i;
    }
  }
  EXPECT_EQ(lock_agent_state(*agent_)->status.recent.front().tool, "local_get_uploader_status");
}

TEST_F(ToolCall, ACallThatReachesItsConfirmationAfterSwitchingOffIsRefusedAtOnce) {
  set_mode(AccessMode::read_write);
  lock_agent_state(*agent_)->status.enabled = false;
  EXPECT_EQ(call("tessara_request", {{"method", "GET"}, {"path", "/share-links"}}),
            "error -32600: tessara_request was refused in Velquin Tessara Uploader.");
  const auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["decision"], "denied");
  EXPECT_EQ(lines[0]["duration_ms"], 0);
  EXPECT_FALSE(lock_agent_state(*agent_)->status.needs_attention);
}

TEST_F(ToolCall, RouteSearchAnswersSortedEntries) {
  const auto found = json::parse(call("tessara_find_routes", {{"query", "  JOBS "}}));
  ASSERT_EQ(found.size(), 16u);
  EXPECT_EQ(found[0].dump(), R"({"capability":"jobs","methods":["POST"],"path":"/analysis/jobs/{id}/cancel","verified":false})");
  const auto all = json::parse(call("tessara_find_routes", {{"query", 5}}));
  ASSERT_EQ(all.size(), 40u);
  EXPECT_EQ(all[8]["path"], "/analysis/environments");
  EXPECT_EQ(all[8]["verified"], true);
  EXPECT_EQ(all[0]["path"], "/activation-engine");
  EXPECT_EQ(audit_lines().back()["decision"], "auto_approved");
}

TEST_F(ToolCall, SessionToolsNeedTheSignInWindow) {
  EXPECT_EQ(call("tessara_whoami"), "error -32600: No window is available to obtain a Tessara session. ()");
  EXPECT_EQ(audit_lines().back()["decision"], "auto_approved");
}

class KeyRoute : public ToolCall {
 protected:
  KeyRoute() { ::setenv("VELQUIN_TEST_API_BASE", fake_.api_base().c_str(), 1); }
  ~KeyRoute() override { ::unsetenv("VELQUIN_TEST_API_BASE"); }
  fake::FakeTessara fake_;
};

TEST_F(KeyRoute, RefusalsBeforeAnythingIsSent) {
  const std::string refused = "error -32600: ";
  EXPECT_EQ(call("tessara_get_project"),
            refused + "tessara_get_project needs a project_id. (Pass the public id, for example QMEU:2026:00042.)");
  EXPECT_TRUE(call("tessara_get_project", {{"project_id", "QMEU:2026:00042"}})
                  .starts_with(refused + "tessara_get_project needs the laboratory API key, and none is stored"));
  set_key("no-claims");
  EXPECT_TRUE(call("tessara_get_lab_status")
                  .starts_with(refused + "This laboratory key does not say which laboratory it belongs to"));
  set_key(testing::qmeu_key());
  EXPECT_EQ(call("tessara_get_lab_status", {{"project_id", "ABCD:2026:00001"}}),
            refused +
                "Project 'ABCD:2026:00001' is outside this laboratory's facility (QMEU). Nothing was sent to Tessara. "
                "(The uploader only acts on projects in its own laboratory. This is a limit of the app, not a "
                "permission problem in Tessara.)");
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(KeyRoute, ReadsOwnProjectsWithTheKey) {
  set_key(testing::qmeu_key());
  EXPECT_EQ(call("tessara_get_project", {{"project_id", "QMEU:2026:00042"}}),
            R"({"id":"QMEU:2026:00042","laboratoryCode":"QMEU-L1","title":"Sample project"})");
  ASSERT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(fake_.requests()[0].target, "/v0/projects/QMEU:2026:00042");
  EXPECT_EQ(fake_.requests()[0].header("Authorization"), "Bearer " + testing::qmeu_key());

  fake_.reply("GET", "/v0/projects/*", fake::json_reply(200, R"({"title":"x","laboratoryCode":7})"));
  EXPECT_TRUE(call("tessara_get_project", {{"project_id", "QMEU:2026:00042"}})
                  .starts_with("error -32600: Tessara did not say which laboratory that project belongs to"));
  fake_.reply("GET", "/v0/projects/*", fake::json_reply(200, R"({"laboratoryCode":"OTHER"})"));
  EXPECT_TRUE(call("tessara_get_project", {{"project_id", "QMEU:2026:00042"}})
                  .starts_with("error -32600: That project belongs to a different laboratory."));
  EXPECT_EQ(audit_lines().back()["decision"], "auto_approved");
}

TEST_F(KeyRoute, AnswersOutsideSuccessBecomeTheirErrors) {
  set_key(testing::qmeu_key());
  struct Case {
    unsigned status;
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {401, "{}", "error -32600: Invalid or expired API key. Check the key and try again. (A laboratory key can only be re-minted by a laboratory manager.)"},
      {403, R"({"message":"Missing Authentication Token"})",
       "error -32600: This version of the uploader is out of date and no longer matches the Tessara API. Install the "
       "latest uploader, then click Validate again. (Install a newer version of the uploader.)"},
      {403, "missing authentication token", "error -32600: Invalid or expired API key. Check the key and try again. (A laboratory key can only be re-minted by a laboratory manager.)"},
      {404, "", "error -32600: Tessara has no record of that. ()"},
      {429, "", "error -32600: Tessara is rate-limiting this app. ()"},
      {500, "", "error -32600: Tessara returned an error (500). ()"},
      {503, "", "error -32600: Tessara is temporarily unavailable. ()"},
      {302, "", "error -32600: Unexpected response from Tessara (302). ()"},
      {200, " \n ", "null"},
  };
  for (const auto& c : cases) {
    fake_.reply("GET", "/v0/lab/status", fake::Reply{c.status, {}, c.body});
    EXPECT_EQ(call("tessara_get_lab_status"), c.answer) << c.status;
  }
  fake_.reply("GET", "/v0/lab/status", fake::Reply{200, {}, "not json"});
  EXPECT_TRUE(call("tessara_get_lab_status").starts_with("error -32600: Tessara sent something this app could not read. ("));
  // Written into the answer, a value nested 100,000 deep would overflow the stack.
  fake_.reply("GET", "/v0/lab/status",
              fake::Reply{200, {}, std::string(100'000, '[') + std::string(100'000, ']')});
  EXPECT_EQ(call("tessara_get_lab_status"),
            "error -32600: Tessara sent something this app could not read. ([json.exception.parse_error.101] parse "
            "error at line 1, column 129: syntax error while parsing value - nested deeper than 128 levels)");

  ::setenv("VELQUIN_TEST_API_BASE", ("http://127.0.0.1:" + std::to_string(fake::closed_loopback_port()) + "/v0").c_str(), 1);
  EXPECT_TRUE(call("tessara_get_lab_status").starts_with("error -32600: Could not reach Tessara. ("));
}

// An answer that does not end is cut off at the body limit and reported as such, not as lost contact.
TEST_F(KeyRoute, AnAnswerBeyondTheBodyLimitIsRefused) {
  set_key(testing::qmeu_key());
  fake_.reply("GET", "/v0/lab/status",
              fake::Reply{.status = 200, .body = std::string(2 * api_body_limit + 2, ' '), .stall = fake::Stall::after_head});
  EXPECT_EQ(call("tessara_get_lab_status"),
            "error -32600: Tessara sent something this app could not read. (The answer is larger than 32 MiB.)");
}

}  // namespace
}  // namespace velquin::mcp
