// The sign-in window under an X server, against the fake web app over https: the program's own
// context (its authority with the remote grant for the fake's origin), the real page script, the
// token requests, the refresh, the sign-in wait and the user check. The test thread is the main
// thread and runs the GTK loop while it waits.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gtk/gtk.h>

#include "context/app_context.hpp"
#include "framework/app.hpp"
#include "mcp/session/preflight.hpp"
#include "mcp/session/signin.hpp"
#include "signin_test_pages.hpp"
#include "tests/fake_tessara/web_app.hpp"
#include "tests/support/private_home.hpp"

namespace velquin::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = SigninError::Kind;
using Mode = fake::web_app::SessionScript::Mode;

struct World {
  std::unique_ptr<test_support::PrivateHome> home;
  std::unique_ptr<test_support::TempDir> certificates;
  std::unique_ptr<fake::FakeWebApp> web;
  std::optional<fw::App> app;
};

// Never destroyed: coroutines of the application's runtime hold copies of its handle to the end of
// the process.
World& world() {
  static World* w = new World;
  return *w;
}

fw::App& app() { return *world().app; }
fake::FakeWebApp& web() { return *world().web; }

// Runs the loop until `done` holds or `limit` passes.
bool pump_until(const std::function<bool()>& done, std::chrono::steady_clock::duration limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

void pump_for(std::chrono::steady_clock::duration d) {
  const auto until = std::chrono::steady_clock::now() + d;
  pump_until([&] { return std::chrono::steady_clock::now() >= until; }, d + 1s);
}

// Runs a coroutine on the application's runtime while the loop runs.
template <class T>
T run(fw::Task<T> task, std::chrono::steady_clock::duration limit = 40s) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  app().runtime().spawn([promise, task = std::move(task)]() mutable -> fw::Task<> {
    promise->set_value(co_await std::move(task));
  });
  EXPECT_TRUE(pump_until([&] { return future.wait_for(0s) == std::future_status::ready; }, limit));
  return future.get();
}

void set_session(Mode mode, std::int64_t cached = 3600, std::int64_t fresh = 3600, std::string redirect = {}) {
  fake::web_app::SessionScript script;
  script.mode = mode;
  script.cached_ttl_s = cached;
  script.fresh_ttl_s = fresh;
  script.message = "the session service is down";
  script.redirect = std::move(redirect);
  web().set_session(std::move(script));
}

// Opens the sign-in window afresh and waits until it shows a page of `origin` (the web app's by
// default).
void open_fresh_window(std::optional<std::string> origin = std::nullopt) {
  close_signin_window(app());
  ASSERT_TRUE(pump_until([] { return !app().get_window(kSigninWindowLabel); }));
  ASSERT_TRUE(open_signin_window(app()));
  const std::string expected = origin.value_or(web().root());
  ASSERT_TRUE(pump_until([&] { return app().get_window(kSigninWindowLabel)->url().value_or("").starts_with(expected); }));
  pump_for(300ms);
}

class SigninWindow : public ::testing::Test {
 protected:
  void SetUp() override { web().server().clear_requests(); }
};

TEST_F(SigninWindow, ASignedInPageGivesTokensAlsoWhenHidden) {
  set_session(Mode::signed_in);
  open_fresh_window();
  auto window = app().get_window(kSigninWindowLabel);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->title().value_or(""), "Sign in to Tessara");

  const auto token = run(obtain_session_token(app()));
  ASSERT_TRUE(token) << signin_error_text(token.error());
  EXPECT_EQ(token->sub, fake::web_app::default_sub);
  EXPECT_EQ(web().token_requests(), std::vector<bool>{false});

  hide_signin_window(app());
  ASSERT_TRUE(pump_until([&] { return !window->is_visible().value_or(true); }));
  // Long enough for a hidden page's timers to be throttled, if they were.
  pump_for(2s);
  const auto again = run(obtain_session_token(app()));
  ASSERT_TRUE(again) << signin_error_text(again.error());
  EXPECT_TRUE(app().get_window(kSigninWindowLabel)) << "hidden, not closed";

  ASSERT_TRUE(open_signin_window(app()));
  EXPECT_TRUE(pump_until([&] { return window->is_visible().value_or(false); })) << "opening shows it again";
  std::vector<std::string> labels = app().window_labels();
  EXPECT_EQ(std::count(labels.begin(), labels.end(), std::string(kSigninWindowLabel)), 1);
}

TEST_F(SigninWindow, AShortCachedTokenIsRefreshedWithSkipCache) {
  set_session(Mode::signed_in, 10, 3600);
  open_fresh_window();
  web().server().clear_requests();
  const auto token = run(obtain_session_token(app()));
  ASSERT_TRUE(token) << signin_error_text(token.error());
  EXPECT_EQ(web().token_requests(), (std::vector<bool>{false, true}));
  EXPECT_GT(token->expires_at_ms - token->issued_at_ms, 3'000'000u);

  set_session(Mode::signed_in, 10, 20);
  web().server().clear_requests();
  const auto expiring = run(obtain_session_token(app()));
  ASSERT_FALSE(expiring);
  EXPECT_EQ(expiring.error(),
            (SigninError{Kind::Unusable, "the Tessara session is expiring and could not be refreshed"}));
  EXPECT_EQ(web().token_requests(), (std::vector<bool>{false, true}));
}

TEST_F(SigninWindow, WhatThePageAnswersWithoutAToken) {
  struct Case {
    const char* what;
    Mode mode;
    SigninError error;
  };
  const Case cases[] = {
      {"nobody signed in", Mode::signed_out, {Kind::NoSession, {}}},
      {"no session service on the page", Mode::no_clerk, {Kind::NoSession, {}}},
      {"the service throws", Mode::throws, {Kind::Unusable, "the session service is down"}},
      {"the service throws a bare text", Mode::throws_plain, {Kind::Unusable, "the session service is down"}},
  };
  for (const auto& c : cases) {
    set_session(c.mode);
    open_fresh_window();
    const auto token = run(capture_session_token(app(), false));
    ASSERT_FALSE(token) << c.what;
    EXPECT_EQ(token.error(), c.error) << c.what;
  }
}

TEST_F(SigninWindow, ASilentPageAndAPageOfAnotherOriginTimeOut) {
  // Both at once: each request waits its full 15 s.
  set_session(Mode::never);
  open_fresh_window();
  const auto started = std::chrono::steady_clock::now();
  const auto token = run(capture_session_token(app(), true), 30s);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, Kind::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 14s);

  // The web app's root sends the window to a page of another origin (another port), which tries to
  // post a token itself.
  fake::FakeTessara elsewhere({.default_routes = false, .tls = web().certificate()});
  const std::string forged = fake::web_app::make_token("intruder", 4'000'000'000, 0);
  elsewhere.reply("GET", "/", fake::Reply{.status = 200,
                                          .headers = {{"Content-Type", "text/html"}},
                                          .body = "<!doctype html><title>Elsewhere</title><script>"
                                                  "const answer = {ok: true, token: '" + forged + "'};"
                                                  "setInterval(() => {"
                                                  " try { window.__FW_IPC__.emit('tessara-session-token', answer); } catch (e) {}"
                                                  " try { window.webkit.messageHandlers.fw.postMessage('{}'); } catch (e) {}"
                                                  " window.postMessage(JSON.stringify({__fw: 'request', id: 1,"
                                                  " cmd: 'plugin:event|emit', args: {event: 'tessara-session-token',"
                                                  " payload: answer}}), '*');"
                                                  "}, 100);</script>"});
  set_session(Mode::signed_in, 3600, 3600, elsewhere.origin() + "/");
  open_fresh_window(elsewhere.origin());
  const auto other = run(capture_session_token(app(), false), 30s);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, Kind::Timeout);
  set_session(Mode::signed_in);
}

TEST_F(SigninWindow, OnlyTheSignInWindowsWebAppPageIsAdmitted) {
  set_session(Mode::signed_in);
  open_fresh_window();
  // The same page, script and channel in a window of another label: the context's authority names
  // the sign-in window alone, so its answers reach nobody.
  auto options = signin_window_options();
  ASSERT_TRUE(options) << options.error();
  options->label = "not-the-signin-window";
  options->title = "Not the sign-in window";
  auto other = app().create_window(*options);
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(pump_until([&] { return other->url().value_or("").starts_with(web().root()); }));
  pump_for(500ms);

  std::atomic<int> from_other{0}, from_signin{0};
  const auto id = app().listen(std::string(kSessionTokenEvent), [&](const fw::Event& event) {
    (event.window == kSigninWindowLabel ? from_signin : from_other)++;
  });
  ASSERT_TRUE(other->eval("window.__tessaraSendToken(false)"));
  ASSERT_TRUE(app().get_window(kSigninWindowLabel)->eval("window.__tessaraSendToken(false)"));
  EXPECT_TRUE(pump_until([&] { return from_signin.load() == 1; }, 10s));
  pump_for(1s);
  EXPECT_EQ(from_other.load(), 0);
  app().unlisten(id);
  (void)other->close();
  pump_until([] { return !app().get_window("not-the-signin-window"); });
}

TEST_F(SigninWindow, NeverShowsTheProgramsOwnPages) {
  set_session(Mode::signed_in);
  open_fresh_window();
  auto window = app().get_window(kSigninWindowLabel);
  const std::string before = window->url().value_or("");
  ASSERT_TRUE(window->eval("window.location.href = 'app://localhost/index.html';"));
  pump_for(1s);
  EXPECT_EQ(window->url().value_or(""), before);
}

TEST_F(SigninWindow, TheWaitRecordsTheSignInHidesTheWindowAndChecksTheUser) {
  set_session(Mode::signed_out);
  open_fresh_window();
  auto agent = new_mcp_state();
  app().runtime().spawn(wait_for_sign_in(app(), agent), "sign-in wait");
  pump_for(3s);  // a poll or two finds nobody
  EXPECT_FALSE(lock_agent_state(*agent)->session_claims);
  set_session(Mode::signed_in);
  ASSERT_TRUE(pump_until([&] { return lock_agent_state(*agent)->session_claims.has_value(); }, 20s));
  auto window = app().get_window(kSigninWindowLabel);
  ASSERT_TRUE(window) << "hidden, not closed";
  EXPECT_TRUE(pump_until([&] { return !window->is_visible().value_or(true); }, 5s));
  ASSERT_TRUE(pump_until([&] { return lock_agent_state(*agent)->status.preflight.has_value(); }, 30s));
  const auto guard = lock_agent_state(*agent);
  EXPECT_EQ(guard->status.identity.user_email, fake::web_app::default_sub) << "the subject, no e-mail address";
  EXPECT_FALSE(guard->status.preflight->inconclusive);
  EXPECT_EQ(guard->status.preflight->results.size(), 10u);
  EXPECT_TRUE(guard->status.preflight->degraded.empty());
}

// No thread of the I/O pool waits for the main thread: with the loop held, token requests and the
// sign-in wait leave the pool free for other work.
TEST_F(SigninWindow, TokenRequestsNeverHoldTheIoPoolWhileTheLoopIsBusy) {
  close_signin_window(app());
  ASSERT_TRUE(pump_until([] { return !app().get_window(kSigninWindowLabel); }));
  auto agent = new_mcp_state();
  std::vector<std::shared_ptr<std::promise<TokenResult>>> requests;
  for (int i = 0; i < 8; ++i) {
    auto promise = std::make_shared<std::promise<TokenResult>>();
    requests.push_back(promise);
    app().runtime().spawn([promise]() -> fw::Task<> {
      auto task = obtain_session_token(app());
      promise->set_value(co_await std::move(task));
    });
  }
  auto waited = std::make_shared<std::promise<void>>();
  app().runtime().spawn([waited]() -> fw::Task<> {
    auto task = session_token_for_tool(window_token_request(app()), new_mcp_state());
    co_await std::move(task);
    waited->set_value();
  });
  // The loop is not run here: anything waiting for it stays stuck until it runs again.
  auto other_work = std::make_shared<std::promise<void>>();
  auto done = other_work->get_future();
  app().runtime().spawn([other_work]() -> fw::Task<> {
    co_await fw::sleep_for(50ms);
    other_work->set_value();
  });
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready) << "the I/O pool is blocked";
  // Once the loop runs, every request ends: no window.
  for (auto& r : requests) {
    auto f = r->get_future();
    ASSERT_TRUE(pump_until([&] { return f.wait_for(0s) == std::future_status::ready; }));
    const auto token = f.get();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().kind, Kind::WindowNotOpen);
  }
  auto w = waited->get_future();
  EXPECT_TRUE(pump_until([&] { return w.wait_for(0s) == std::future_status::ready; }));
}

// Nothing of a session reaches the disk: no token text in any file under the test's home.
TEST_F(SigninWindow, NoTokenIsWrittenAnywhere) {
  set_session(Mode::signed_in);
  open_fresh_window();
  const auto token = run(obtain_session_token(app()));
  ASSERT_TRUE(token);
  close_signin_window(app());
  pump_for(2s);
  const std::string payload = token->token.substr(token->token.find('.') + 1, 24);
  for (const auto& entry : fs::recursive_directory_iterator(world().home->root(), fs::directory_options::skip_permission_denied)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find(payload), std::string::npos) << entry.path();
  }
}

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto& w = world();
    w.home = std::make_unique<test_support::PrivateHome>("signin-gui");
    w.home->create_folders();
    w.home->use();
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    w.web = std::make_unique<fake::FakeWebApp>();
    // The certificate lies outside the folders the program writes to.
    w.certificates = std::make_unique<test_support::TempDir>("signin-gui-cert");
    const auto certificate = fake::write_certificate(w.web->certificate(), w.certificates->path());
    ::setenv("VELQUIN_TEST_WEBAPP_ROOT", w.web->root().c_str(), 1);
    ::setenv("VELQUIN_TEST_WEBAPP_CA", certificate.c_str(), 1);
    auto built = fw::Builder().build(generate_app_context(velquin_test::signin_pages()));
    ASSERT_TRUE(built) << built.error();
    w.app = *built;
  }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace
}  // namespace velquin::mcp
