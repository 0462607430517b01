// The agent window's commands, called as a page calls them: through the program's dispatcher in a
// headless application, with the application data folder in a temporary home.
#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "commands/agent.hpp"
#include "common/build_settings.hpp"
#include "commands/dispatcher.hpp"
#include "framework/app.hpp"
#include "http_client.hpp"
#include "mcp/records/confirm.hpp"
#include "mcp/session/preflight.hpp"
#include "mcp/session/signin.hpp"
#include "run_sync.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquin {
namespace {

namespace asio = boost::asio;
using test_support::read_text;
using test_support::TempDir;
using mcp::testing::port_answers;
using nlohmann::json;

// Returns no objection for any command or caller, so the answers below depend on the commands
// themselves and not on permissions.
class AllowEverything : public fw::CommandAuthority {
 public:
  std::optional<std::string> authorize(std::string_view, const fw::Caller&) const override { return std::nullopt; }
};

// Waits at most 60 s (a loaded machine of two cores) for a condition that another thread brings about.
template <class F>
bool eventually(F condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The condition is tested before the clock, so it runs at least once, and a change during the
  // last sleep still counts. The conditions below take the state's lock inside the call and drop
  // it on return; a lock held through the sleep would keep out the very thread that is awaited.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// On success value holds the command's result, otherwise its error. The default, unresolved with a
// null value, is what a call without any answer gives.
struct Answer {
  bool resolved = false;
  json value;
};

// Sets an environment variable for one scope. Objects nested in the same scope are destroyed in
// reverse order, so each puts back the value it found. The name is kept as a pointer and must
// outlive the object, as a literal does.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that did not exist is removed again, since an empty value is not the same as none.
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class AgentCommands : public ::testing::Test {
 protected:
  AgentCommands() {
    fw::Context context;
    context.identifier = std::string(build::identifier);
    context.authority = std::make_shared<AllowEverything>();
    fw::Builder builder;
    // The application gets the same handles the fixture keeps, so a test can prepare the state a
    // command will find and look at what it left.
    builder.manage<McpState>(agent_).manage<AppState>(state_).invoke_handler(invoke_handler());
    auto built = builder.build_headless(std::move(context));
    // GoogleTest's fatal assertions cannot be used in a constructor, so a failed build is thrown.
    if (!built) throw std::runtime_error(built.error());
    app_.emplace(std::move(*built));
    // Taken before any command runs; the destructor waits for the count to come back to this
    // number.
    owners_ = app_->core().use_count();
  }
  ~AgentCommands() override {
    // Stops a server the test left running, as the exit handler does.
    lock_agent_state(*agent_)->server_handle.reset();
    // A stopping server and a finished command's job hold copies of the application for a moment
    // after the answer. The last copy must go here: released on one of the runtime's own threads,
    // it would destroy the runtime from inside, which waits for that thread to end.
    EXPECT_TRUE(eventually([&] { return app_->core().use_count() == owners_; })) << app_->core().use_count();
  }

  // Sends one command and blocks until its answer, at most 30 seconds. The responder shares
  // ownership of the promise, so an answer that comes after this function gave up still writes to
  // a live object.
  Answer call(std::string name, json args = json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    fw::dispatch_command(*app_, fw::CommandCall{std::move(name), fw::Json(std::move(args)),
                                                fw::make_caller("agent", "app://localhost/index.html#agent"),
                                                fw::Responder([promise](bool ok, fw::Json v) {
                                                  // A promise takes one value; a command that answered
                                                  // twice would make set_value throw.
                                                  promise->set_value({ok, json(std::move(v))});
                                                })});
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return future.get();
  }

  // The snapshot's port; 0 without an address.
  static std::uint16_t port_of(const json& snapshot) {
    if (!snapshot["address"].is_string()) return 0;
    std::smatch m;
    // The match refers into this string, so it must be a named copy that lives as long as m.
    const std::string address = snapshot["address"];
    if (!std::regex_match(address, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) return 0;
    return static_cast<std::uint16_t>(std::stoi(m[1]));
  }

  std::filesystem::path mcp_dir() const { return home_.path() / "data" / build::identifier / "mcp"; }
  // Reads the file anew at each call, so a test that compares before and after must keep the
  // earlier value itself.
  json endpoint() const { return json::parse(read_text(mcp_dir() / "endpoint.json")); }
  std::string settings() const { return read_text(mcp_dir() / "settings.json"); }

  // Spells the file byte for byte, with its indentation, its key order and no line break at the
  // end, so the comparisons check the written form and not just the values.
  static std::string settings_text(bool enabled, bool ever, const char* mode) {
    return std::string("{\n  \"enabled\": ") + (enabled ? "true" : "false") + ",\n  \"ever_enabled\": " +
           (ever ? "true" : "false") + ",\n  \"mode\": \"" + mode + "\"\n}";
  }

  // The order of these members matters. The folder and the variables come first, so they are in
  // place before the states and the application are made. Destruction runs backwards: the
  // application goes first, then the states, then the variables are restored, and the folder is
  // removed last.
  TempDir home_;
  EnvVar home_var_{"HOME", home_.path().string()};
  EnvVar data_var_{"XDG_DATA_HOME", (home_.path() / "data").string()};
  McpStateHandle agent_ = new_mcp_state();
  AppStateHandle state_ = new_app_state();
  // Optional because the application is built in the constructor's body, after the members it
  // needs.
  std::optional<fw::App> app_;
  long owners_ = 0;  // the application's owners once built, the fixture's copy among them
};

TEST_F(AgentCommands, SwitchingOnSavesTheSettingsStartsAServerAndAnnouncesIt) {
  const auto on = call("agent_set_enabled", {{"enabled", true}});
  ASSERT_TRUE(on.resolved) << on.value.dump();
  EXPECT_EQ(on.value["enabled"], true);
  EXPECT_EQ(on.value["ever_enabled"], true);
  EXPECT_EQ(on.value["endpoint_path"], (mcp_dir() / "endpoint.json").string());
  const auto port = port_of(on.value);
  // The address is already in the command's own answer, so a page need not ask again once
  // switching on has resolved.
  ASSERT_NE(port, 0) << on.value.dump();
  EXPECT_EQ(settings(), settings_text(true, true, "read_only"));
  EXPECT_EQ(endpoint()["url"], "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  EXPECT_EQ(endpoint()["enabled"], true);
  EXPECT_TRUE(port_answers(port));
}

TEST_F(AgentCommands, SwitchingOnTwiceLeavesOnlyTheSecondServerAnswering) {
  const auto first = call("agent_set_enabled", {{"enabled", true}});
  // Must be read before the second call, which writes the file again with a new token.
  const auto first_token = endpoint()["token"];
  const auto second = call("agent_set_enabled", {{"enabled", true}});
  ASSERT_TRUE(first.resolved && second.resolved);
  const auto old_port = port_of(first.value);
  const auto new_port = port_of(second.value);
  ASSERT_NE(old_port, 0);
  ASSERT_NE(new_port, 0);
  EXPECT_NE(old_port, new_port);
  EXPECT_NE(endpoint()["token"], first_token);
  EXPECT_EQ(endpoint()["url"], "http://127.0.0.1:" + std::to_string(new_port) + "/mcp");
  // The old server may close a moment after the command has answered, hence the wait; the new one
  // must answer at once.
  EXPECT_TRUE(eventually([&] { return !port_answers(old_port); }));
  EXPECT_TRUE(port_answers(new_port));
}

TEST_F(AgentCommands, SwitchingOffStopsTheServerAndMarksTheDiscoveryFileDisabled) {
  const auto on = call("agent_set_enabled", {{"enabled", true}});
  const auto port = port_of(on.value);
  const json announced = endpoint();
  // A made-up client, so that the empty list below shows that switching off cleared it.
  lock_agent_state(*agent_)->status.clients.push_back({"claude-code", "s1", 1});

  const auto off = call("agent_set_enabled", {{"enabled", false}});
  ASSERT_TRUE(off.resolved) << off.value.dump();
  EXPECT_EQ(off.value["enabled"], false);
  EXPECT_EQ(off.value["ever_enabled"], true);
  EXPECT_TRUE(off.value["address"].is_null());
  EXPECT_TRUE(off.value["clients"].empty());
  EXPECT_FALSE(lock_agent_state(*agent_)->server_handle.has_value());
  EXPECT_EQ(settings(), settings_text(false, true, "read_only"));
  // Starting from the earlier file and changing one field makes the comparison fail if switching
  // off touches anything else.
  json expected = announced;
  expected["enabled"] = false;
  EXPECT_EQ(endpoint(), expected);  // url and token kept
  EXPECT_TRUE(eventually([&] { return !port_answers(port); }));
}

// Two overlapping calls, on and then off: the off call found no server yet, so the server that the
// on call started afterwards must not be kept running while agent access reads off.
TEST_F(AgentCommands, AServerStartedAcrossASwitchOffIsStoppedNotKept) {
  const auto on = call("agent_set_enabled", {{"enabled", true}});
  const json announced = endpoint();
  const auto port = port_of(on.value);
  // Takes the running server out of the state, which puts the state where it was before the on
  // call stored its server. The off call below then finds nothing to stop.
  std::optional<ServerHandle> started = std::exchange(lock_agent_state(*agent_)->server_handle, std::nullopt);
  ASSERT_TRUE(started);
  lock_agent_state(*agent_)->status.address.reset();
  call("agent_set_enabled", {{"enabled", false}});

  // Handing the server over now is the late end of the on call. Agent access reads off, so the
  // function returns false, stores neither handle nor address, and the server handed to it stops.
  EXPECT_FALSE(keep_started_server(*agent_, std::move(*started), home_.path() / "data" / build::identifier));
  EXPECT_FALSE(lock_agent_state(*agent_)->server_handle.has_value());
  EXPECT_FALSE(lock_agent_state(*agent_)->status.address.has_value());
  EXPECT_EQ(endpoint()["enabled"], false);
  // The token stays the same: the discovery file was marked disabled, not written for a new
  // server.
  EXPECT_EQ(endpoint()["token"], announced["token"]);
  EXPECT_TRUE(eventually([&] { return !port_answers(port); }));

  // The kept handle outlives this body (the fixture's agent stops it at the end), so what its stop
  // sets must too.
  const auto stopped = std::make_shared<bool>(false);
  // The opposite case: with access on, the same function keeps the handle and records its address.
  // A handle with a callback in place of a server is enough, since the callback would show a stop.
  lock_agent_state(*agent_)->status.enabled = true;
  EXPECT_TRUE(keep_started_server(*agent_, ServerHandle("127.0.0.1:9", [stopped] { *stopped = true; }),
                                  mcp_dir().parent_path()));
  EXPECT_EQ(lock_agent_state(*agent_)->status.address, "127.0.0.1:9");
  EXPECT_FALSE(*stopped);
}

TEST_F(AgentCommands, SwitchingOffWithoutAServerLeavesAMissingDiscoveryFileMissing) {
  const auto off = call("agent_set_enabled", {{"enabled", false}});
  ASSERT_TRUE(off.resolved);
  // Switching off does not count as having been enabled, although the settings are saved all the
  // same.
  EXPECT_EQ(off.value["ever_enabled"], false);
  EXPECT_EQ(settings(), settings_text(false, false, "read_only"));
  EXPECT_FALSE(std::filesystem::exists(mcp_dir() / "endpoint.json"));
}

TEST_F(AgentCommands, AFailedStartStaysOnWithoutAnAddress) {
  // A folder in the place of the discovery file keeps that file from being written, and so the
  // start fails.
  std::filesystem::create_directories(mcp_dir() / "endpoint.json");
  const auto on = call("agent_set_enabled", {{"enabled", true}});
  ASSERT_TRUE(on.resolved) << on.value.dump();
  // The choice to switch on is kept and saved even though no server runs; the missing address is
  // what tells the two situations apart.
  EXPECT_EQ(on.value["enabled"], true);
  EXPECT_TRUE(on.value["address"].is_null());
  EXPECT_EQ(settings(), settings_text(true, true, "read_only"));
}

TEST_F(AgentCommands, WithoutAnApplicationDataFolderNothingChanges) {
  // Both variables must be relative. The data folder's value is passed over and the home folder is
  // tried next, which is why the error names the home folder. Both are restored at the end of the
  // body, before the fixture's destructor runs.
  EnvVar relative_data("XDG_DATA_HOME", "relative");
  EnvVar relative_home("HOME", "relative-home");
  const auto on = call("agent_set_enabled", {{"enabled", true}});
  EXPECT_FALSE(on.resolved);
  EXPECT_EQ(on.value, "could not resolve the application data directory: the home folder \"relative-home\" is not "
                      "an absolute path");
  // The refusal comes before any change, so the flags in memory do not run ahead of settings that
  // could not be saved.
  EXPECT_EQ(lock_agent_state(*agent_)->status.enabled, false);
  EXPECT_EQ(lock_agent_state(*agent_)->status.ever_enabled, false);

  // The mode still changes; it is only not saved.
  const auto mode = call("agent_set_mode", {{"readWrite", true}});
  ASSERT_TRUE(mode.resolved);
  EXPECT_EQ(mode.value["mode"], "read_write");
  EXPECT_TRUE(mode.value["endpoint_path"].is_null());
}

TEST_F(AgentCommands, DecideAnswersTheStatusAsKeptWithoutPathsOrKeyHint) {
  // With a key present, a missing hint in the later answer comes from how that answer is made and
  // not from the lack of a key.
  lock_app_state(*state_)->api_key = "abcdefghijkl";
  lock_agent_state(*agent_)->status.enabled = true;
  auto registered = mcp::register_confirmation(*agent_, "tessara_request", ToolClass::always_confirm,
                                               json::object(), std::nullopt, 0);
  ASSERT_TRUE(registered);

  // The full snapshot carries the path and the hint. It is the contrast for the answer to the
  // decision, which leaves them null for the same state.
  const auto snapshot = call("agent_state");
  EXPECT_FALSE(snapshot.value["endpoint_path"].is_null());
  EXPECT_FALSE(snapshot.value["identity"]["lab_key_hint"].is_null());

  // A decision for an id that is not pending, such as one made on an outdated page, is no error:
  // it resolves and leaves the waiting confirmation as it was.
  const auto stale = call("agent_decide", {{"id", registered->id + 1000}, {"approved", true}});
  ASSERT_TRUE(stale.resolved);
  EXPECT_EQ(stale.value["pending"]["id"], registered->id);
  EXPECT_EQ(stale.value["needs_attention"], true);

  const auto allowed = call("agent_decide", {{"id", registered->id}, {"approved", true}});
  ASSERT_TRUE(allowed.resolved);
  EXPECT_TRUE(allowed.value["pending"].is_null());
  EXPECT_EQ(allowed.value["needs_attention"], false);
  EXPECT_TRUE(allowed.value["endpoint_path"].is_null());
  EXPECT_TRUE(allowed.value["shim_path"].is_null());
  EXPECT_TRUE(allowed.value["identity"]["lab_key_hint"].is_null());
  // The waiting side receives whether the call was denied, so an approval arrives as false.
  const auto decision = mcp::testing::run_sync(registered->answer.wait(std::chrono::seconds(5)));
  ASSERT_TRUE(decision);
  EXPECT_EQ(*decision, false);  // not denied
}

// The sign-in operations hand the application handle around in lambdas and coroutines; each must
// leave it with the owners it found (a handle released once too often frees the application while
// it runs).
TEST_F(AgentCommands, SignInOperationsLeaveTheApplicationWithItsOwners) {
  const auto owners = app_->core().use_count();
  // The count is polled because a finished operation's job can drop its copy slightly after the
  // result is delivered.
  auto settled = [&] { return eventually([&] { return app_->core().use_count() == owners; }); };
  const auto capture = mcp::testing::run_sync(mcp::capture_session_token(*app_, false));
  EXPECT_EQ(capture.error().kind, mcp::SigninError::Kind::WindowNotOpen);
  EXPECT_TRUE(settled()) << app_->core().use_count();
  EXPECT_FALSE(mcp::testing::run_sync(mcp::obtain_session_token(*app_)));
  EXPECT_TRUE(settled()) << app_->core().use_count();
  // The check yields no value, so this small coroutine gives run_sync a bool to return. Both
  // handles are parameters taken by value: the coroutine's frame owns them and moves them on, and
  // the count afterwards shows whether each copy was released once.
  mcp::testing::run_sync([](fw::App app, McpStateHandle agent) -> boost::asio::awaitable<bool> {
    co_await mcp::check_current_user(std::move(app), std::move(agent));
    co_return true;
  }(*app_, agent_));
  EXPECT_TRUE(settled()) << app_->core().use_count();
  // The same operation through the dispatcher, where the command's job and responder take part as
  // well.
  EXPECT_FALSE(call("agent_refresh_session").resolved);
  EXPECT_TRUE(settled()) << app_->core().use_count();
}

TEST_F(AgentCommands, SignInCommandsWithoutTheSignInWindow) {
  const auto refreshed = call("agent_refresh_session");
  EXPECT_FALSE(refreshed.resolved);
  EXPECT_EQ(refreshed.value, "The Tessara sign-in window is not open.");
  EXPECT_FALSE(lock_agent_state(*agent_)->status.identity.user_email.has_value());

  const auto opened = call("agent_sign_in");
  EXPECT_FALSE(opened.resolved);
  ASSERT_TRUE(opened.value.is_string());
  // Just the beginning is compared; the reason after the colon is left open.
  EXPECT_TRUE(opened.value.get<std::string>().starts_with("could not open the sign-in window: ")) << opened.value;

  {
    // The guard has its own block because the sign-out command needs the same lock; held across
    // the call, it would keep the command from answering.
    auto guard = lock_agent_state(*agent_);
    guard->status.identity.user_email = "user_2abc";
    guard->status.identity.user_expires_ms = 1;
    guard->status.sign_in_expired = true;
    // Filled in by hand, as no sign-in can take place here, so that sign-out has something to
    // clear both in the status and beside it.
    guard->session_claims = SessionClaims{"user_2abc", 1, 0};
  }
  const auto out = call("agent_sign_out");
  ASSERT_TRUE(out.resolved);
  EXPECT_TRUE(out.value["identity"]["user_email"].is_null());
  EXPECT_TRUE(out.value["identity"]["user_expires_ms"].is_null());
  EXPECT_EQ(out.value["sign_in_expired"], false);
  EXPECT_FALSE(lock_agent_state(*agent_)->session_claims.has_value());

  // The check runs on its own: without a session it records an inconclusive preflight.
  const auto preflight = call("agent_run_preflight");
  // The command answers null without waiting for the check. The result appears in the state later,
  // which is why it is polled.
  ASSERT_TRUE(preflight.resolved);
  EXPECT_TRUE(preflight.value.is_null());
  EXPECT_TRUE(eventually([&] { return lock_agent_state(*agent_)->status.preflight.has_value(); }));
  EXPECT_EQ(lock_agent_state(*agent_)->status.preflight, PreflightSummary::inconclusive_summary());
}

// A read-and-write call through the real endpoint: the mode chosen while off holds after switching
// on, the call waits for its confirmation, and switching off refuses it at once.
TEST_F(AgentCommands, ModeSetWhileOffHoldsAtSwitchOnAndSwitchingOffRefusesTheWaitingCall) {
  const auto mode = call("agent_set_mode", {{"readWrite", true}});
  ASSERT_TRUE(mode.resolved);
  EXPECT_EQ(mode.value["mode"], "read_write");
  EXPECT_EQ(mode.value["enabled"], false);
  // A mode chosen while off is saved at once and switches nothing on.
  EXPECT_EQ(settings(), settings_text(false, false, "read_write"));

  const auto on = call("agent_set_enabled", {{"enabled", true}});
  EXPECT_EQ(on.value["mode"], "read_write");
  EXPECT_EQ(settings(), settings_text(true, true, "read_write"));
  const auto port = port_of(on.value);
  const std::string token = endpoint()["token"];

  const auto hello = mcp::testing::http_exchange(
      port, mcp::testing::mcp_post(port, token,
                                   R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
                                   R"("2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"));
  ASSERT_EQ(hello.status, 200u) << hello.body;
  // The server names the session in this header, and the later call must send it back.
  const auto session = hello.header("mcp-session-id");
  ASSERT_TRUE(session);
  // The exchange does not return while the call waits for a decision, so it needs its own thread.
  // What the lambda refers to is declared before the future, whose destructor waits for the task,
  // so the references stay valid even if a check below returns early.
  auto waiting = std::async(std::launch::async, [&] {
    return mcp::testing::http_exchange(
        port, mcp::testing::mcp_post(port, token,
                                     R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":)"
                                     R"("tessara_request","arguments":{"method":"GET","path":"/share-links"}}})",
                                     "Mcp-Session-Id: " + *session + "\r\nMCP-Protocol-Version: 2025-06-18\r\n"));
  });
  // Switching off must not come before the call is registered, or there would be no waiting call
  // to refuse.
  ASSERT_TRUE(eventually([&] { return lock_agent_state(*agent_)->status.pending.has_value(); }));
  EXPECT_EQ(call("agent_state").value["pending"]["tool"], "tessara_request");

  const auto switched_at = std::chrono::steady_clock::now();
  const auto off = call("agent_set_enabled", {{"enabled", false}});
  EXPECT_TRUE(off.value["pending"].is_null());
  EXPECT_EQ(off.value["needs_attention"], false);
  // Nobody decides in this test, so an answer within these seconds comes from the switching off.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - switched_at, std::chrono::seconds(10));
  const auto reply = waiting.get();
  // The reply is a stream of events; the result is taken from its last data line, as others may
  // come before it.
  const auto lines = reply.data_lines();
  ASSERT_FALSE(lines.empty()) << reply.body;
  EXPECT_EQ(json::parse(lines.back())["error"]["message"], "tessara_request was refused in Velquin Tessara Uploader.");
  // This copies the list, so the lock is released at the end of the statement and the checks run
  // without it.
  const auto recent = lock_agent_state(*agent_)->status.recent;
  ASSERT_FALSE(recent.empty());
  // The audit records a call refused by switching off as denied.
  EXPECT_EQ(recent.front().decision, AuditDecision::denied);
}

}  // namespace
}  // namespace velquin
