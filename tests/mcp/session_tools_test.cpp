// The tools that act as the signed-in user, through the request handler, with a scripted page
// in place of the sign-in window and the fake web app behind them.
#include <gtest/gtest.h>

#include <fstream>

#include "mcp/tools/handler.hpp"
#include "mcp/tools/bodies.hpp"
#include "run_sync.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/fake_tessara/web_app.hpp"

namespace velquin::mcp {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::run_sync;
using Kind = SigninError::Kind;

// The same token serves throughout: the scripted page hands it out, requests must carry it, and
// the audit log must not.
const std::string kTokenText = fake::web_app::make_token("user_42", 4'000'000'000, 3'999'999'000);

// Sends tool calls through the real handler to a fake web app. page_ is the answer the scripted
// sign-in gives and asked_ counts how often it was asked; tests switch between signed in and
// signed out by assigning page_.
class SessionTools : public ::testing::Test {
 protected:
  SessionTools() {
    // Shares the agent and app states with the fixture, so tests can prepare and inspect what the
    // handler works on. The hooks are set before the context is stored as const.
    auto context = std::make_shared<ServerContext>(ServerContext{std::nullopt, agent_, state_, dir_.path()});
    // Reads page_ at each call, so a change takes effect with the next tool call. The coroutine
    // reaches the fixture through this closure, which therefore has to live until the call ends;
    // context_ keeps it.
    context->session_tokens = [this](bool) -> fw::Task<TokenResult> {
      ++asked_;
      TokenResult answer = page_;
      co_return answer;
    };
    InternalApi api;
    api.base = web_.api_base();
    // The fake presents a certificate of its own, which the client accepts only because it is
    // passed along as an extra authority.
    api.extra_ca_file = fake::write_certificate(web_.certificate(), dir_.path()).string();
    api.runtime = &runtime_;
    context->internal_api = api;
    context_ = context;
  }

  // The JSON-RPC outcome as text: the result's one text item, or "error {code}: {message}".
  std::string call(const std::string& tool, json arguments = json::object()) {
    // A new handler each time: whatever must last from one call to the next lives in the context.
    AgentServerHandler handler(context_);
    auto outcome = testing::run_on(runtime_, handler.call_tool(tool, arguments));
    if (!outcome) return "error " + std::to_string(outcome.error().code) + ": " + outcome.error().message;
    return (*outcome)["content"][0]["text"];
  }

  // Reads the whole log as one string; a file that does not exist reads as empty.
  std::string audit_text() {
    std::ifstream in(dir_.path() / "mcp" / "audit.jsonl");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test_support::TempDir dir_;
  fake::FakeWebApp web_;
  // Declared before context_, which holds a pointer to it, and so destroyed after it.
  fw::Runtime runtime_{2};
  McpStateHandle agent_ = new_mcp_state();
  AppStateHandle state_ = new_app_state();
  std::shared_ptr<const ServerContext> context_;
  TokenResult page_ = *decode_session_claims(kTokenText);
  int asked_ = 0;
};

const std::string kSignInHint =
    "Ask the user to sign in: in Velquin Tessara Uploader, open Agent access (the MCP mark in the title row, or Help > "
    "Agent access) and press 'Sign in to Tessara'. Signing in does not survive a restart of the app. Then call again; "
    "no reconnect is needed.";

TEST_F(SessionTools, WhoamiAnswersTheUserAsTessaraSaysIt) {
  EXPECT_EQ(call("tessara_whoami"), R"({"email":"ada.lovelace@example.org","technical_user":false})");
  const auto sent = web_.api_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/sections/data/api/users/current");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + kTokenText);

  // The reply is a 200, but a guest address in it counts as a sign-in that Tessara has stopped
  // accepting.
  web_.api_reply("/users/current", fake::json_reply(200, R"({"email":"Guest-1@x.org"})"));
  EXPECT_EQ(call("tessara_whoami"),
            "error -32600: The Tessara sign-in is no longer being accepted. (Sign in again in the agent window.)");
}

TEST_F(SessionTools, ActivitySummaryOfTheFake) {
  // One refused stream does not fail the summary; it moves to "unavailable" and has no entry in
  // the totals.
  web_.api_reply("/analysis/sessions", fake::json_reply(401, "{}"));
  // The job dated 2999 is inside the window, the undated one is kept and counted, and the one from
  // 2001 is dropped. That makes two returned while the total stays at Tessara's own 3. The numeric
  // id 17 is not passed on, unlike the text id.
  web_.api_reply("/analysis/jobs", fake::json_reply(200, R"({"total": 3, "items": [
      {"id": 17, "name": "segment", "createdAt": "2999-01-01T00:00:00Z", "triggerer": {"fullName": "Ada Lovelace"}},
      {"id": "job-undated", "status": "queued"},
      {"id": "job-old", "createdAt": "2001-01-01T00:00:00Z"}]})"));
  const json summary = json::parse(call("tessara_activity_summary", {{"days", 7}}));
  const json expected = json::parse(R"({
    "activity": [
      {"created_at": "2999-01-01T00:00:00Z", "name": "segment", "triggered_by": "Ada Lovelace"},
      {"id": "job-undated", "status": "queued"}
    ],
    "note": "Up to 50 most-recent per stream, filtered to the last 7 days by created_at. `totals` is the full count on Tessara; if it exceeds what was returned, older activity is not listed here \u2014 page /analysis/jobs directly for it.",
    "returned": 2,
    "totals": {"jobs": 3},
    "unavailable": {"sessions": "Tessara refused that request for this sign-in."},
    "undated_kept": 1,
    "window_days": 7
  })");
  EXPECT_EQ(summary, expected);
  EXPECT_EQ(asked_, 1) << "one token for both reads";
}

TEST_F(SessionTools, PassthroughReadsAsTheUser) {
  web_.api_reply("/analysis/jobs", fake::json_reply(200, R"({"total":1,"b":1,"a":2})"));
  // The method is raised to GET, the null parameter is dropped and the rest are sent in name
  // order. The reply's keys come back sorted too.
  EXPECT_EQ(call("tessara_request", {{"method", "get"}, {"path", "/analysis/jobs"}, {"query", {{"b", 2}, {"a", true}, {"c", nullptr}}}}),
            R"({"a":2,"b":1,"total":1})");
  const auto sent = web_.api_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/sections/data/api/analysis/jobs?a=true&b=2");
  EXPECT_EQ(sent[0].method, "GET");
}

TEST_F(SessionTools, TheCheckOrderSignInThenPathThenMethod) {
  // The body itself asks for the token before it looks at the path (the handler's classification,
  // which runs first, refuses such a path on its own).
  record_sign_in(*agent_, *decode_session_claims(kTokenText));
  page_ = std::unexpected(SigninError{Kind::WindowNotOpen, {}});
  const json arguments = {{"path", "/a/../b"}};
  // Calls the body directly, past the handler's classification, with a path that is bad and a
  // token that is missing. The error speaks of the sign-in alone, so that check comes first.
  const auto body = testing::run_on(runtime_, call_tool_body(*context_, "tessara_request", arguments));
  ASSERT_FALSE(body);
  EXPECT_EQ(mcp_error_text(body.error()),
            "Not signed in to Tessara (The Tessara sign-in window is not open.). (" + kSignInHint + ")");
  // A sign-in had been recorded above, so failing to get a token marks it as expired.
  EXPECT_TRUE(lock_agent_state(*agent_)->status.sign_in_expired);
  // With a token available again, the refusals that follow can only come from the path and the
  // method.
  page_ = *decode_session_claims(kTokenText);
  // Refused before it runs (classification) or by the body: either way nothing reaches Tessara.
  EXPECT_TRUE(call("tessara_request", {{"path", "/a/../b"}}).starts_with("error -32600: /a/../b is not a plain path."));
  EXPECT_TRUE(call("tessara_request", {{"method", "DELETE"}, {"path", "/analysis/jobs"}}).starts_with("error -32600: "));
  EXPECT_TRUE(web_.api_requests().empty());
  // Refused calls leave the mark alone; it takes a call that obtains a token to clear it.
  EXPECT_TRUE(lock_agent_state(*agent_)->status.sign_in_expired);
  ASSERT_FALSE(call("tessara_whoami").starts_with("error"));
  EXPECT_FALSE(lock_agent_state(*agent_)->status.sign_in_expired) << "a token clears the mark";
}

TEST_F(SessionTools, SignedOutEveryToolSaysSo) {
  page_ = std::unexpected(SigninError{Kind::WindowNotOpen, {}});
  for (const char* tool : {"tessara_whoami", "tessara_activity_summary"}) {
    EXPECT_EQ(call(tool),
              "error -32600: Not signed in to Tessara (The Tessara sign-in window is not open.). (" + kSignInHint + ")")
        << tool;
  }
  EXPECT_TRUE(web_.api_requests().empty());
  EXPECT_FALSE(lock_agent_state(*agent_)->status.sign_in_expired) << "nobody signed in, so nothing expired";
  // The status tool needs no sign-in and still answers.
  const auto report = json::parse(call("local_get_uploader_status"));
  EXPECT_EQ(report["signed_in"], false);
  EXPECT_EQ(report["tools"]["tessara_whoami"], "needs sign-in");
}

TEST_F(SessionTools, TheTokenIsNeitherAuditedNorRecorded) {
  ASSERT_FALSE(call("tessara_whoami").starts_with("error"));
  ASSERT_FALSE(call("tessara_request", {{"path", "/analysis/jobs"}}).starts_with("error"));
  // Starts after the first dot, so a copy of the token without its first part would be found as
  // well.
  const std::string claims_part = kTokenText.substr(kTokenText.find('.') + 1, 20);
  EXPECT_EQ(audit_text().find(claims_part), std::string::npos);
  auto guard = lock_agent_state(*agent_);
  EXPECT_EQ(agent_status_json(guard->status).dump().find(claims_part), std::string::npos);
}

TEST_F(SessionTools, TheCatalogueAndReadinessFollowThePreflight) {
  PreflightSummary gone;
  // Written straight into the state, without running any probe. The degraded name "orientation" is
  // what withdraws whoami.
  gone.results = {{"/users/current", "orientation", ProbeVerdict::gone, true}};
  gone.degraded = {"orientation"};
  gone.core_failed = true;
  lock_agent_state(*agent_)->status.preflight = gone;
  AgentServerHandler handler(context_);
  const auto listed = handler.list_tools()["tools"];
  // Seven tools less the withdrawn one.
  EXPECT_EQ(listed.size(), 6u);
  for (const auto& tool : listed) EXPECT_NE(tool["name"], "tessara_whoami");
  // The scripted page would hand out a token, yet the call is refused like a name that never
  // existed. The status report below still names the tool and says why it is gone.
  EXPECT_EQ(call("tessara_whoami"), "error -32602: unknown tool: tessara_whoami");
  const auto report = json::parse(call("local_get_uploader_status"));
  EXPECT_EQ(report["tools"]["tessara_whoami"],
            "withdrawn: Tessara changed in a way this uploader does not recognise; use tessara_request");
  EXPECT_EQ(report["tools"]["tessara_request"], "needs sign-in");
}

}  // namespace
}  // namespace velquin::mcp
