// The user check and the preflight against the fake web app, and the sign-in wait with a scripted
// page in place of the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "common/build_settings.hpp"
#include "mcp/routes/manifest.hpp"
#include "mcp/session/preflight.hpp"
#include "mcp/routes/probes.hpp"
#include "run_sync.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/fake_tessara/web_app.hpp"

namespace velquin::mcp {
namespace {

using nlohmann::json;
using testing::run_on;
using testing::run_sync;
using Kind = SigninError::Kind;

// What a block of code writes to standard error.
class StderrCapture {
 public:
  // Works on descriptor 2 itself, so it catches output from every thread and not only what goes
  // through the C stream. The flush comes first, so that text buffered earlier still reaches the
  // real standard error; the duplicate in saved_ is the way back.
  StderrCapture() : file_(std::tmpfile()) {
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  ~StderrCapture() { restore(); }
  // Ends the capture, so anything written later goes to the real standard error again. The rewind
  // is needed because descriptor 2 and file_ share one file position, which stands at the end
  // after the writes.
  std::string text() {
    restore();
    std::rewind(file_);
    std::string out;
    // An int and not a char, so that EOF stays distinct from every byte value.
    for (int c; (c = std::fgetc(file_)) != EOF;) out.push_back(static_cast<char>(c));
    return out;
  }

 private:
  void restore() {
    // A saved_ of -1 means that descriptor 2 is already back in place, so the destructor does
    // nothing after text() has run.
    if (saved_ < 0) return;
    // Must come before the dup2, or buffered text would go to the real standard error and be
    // missing from the capture.
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_ = -1;
};

// Runs a coroutine without a result to its end.
void run_to_end(fw::Task<> task) {
  // The wrapper gives run_sync a result to return. The task is handed over as a parameter and not
  // captured, so it lives in the wrapper's own coroutine frame.
  run_sync([](fw::Task<> inner) -> fw::Task<bool> {
    co_await std::move(inner);
    co_return true;
  }(std::move(task)));
}

// The expiry is the largest 64-bit value, so the token does not run out during a test. The text
// "tok" is what the tests look for in the Authorization header, and what must not appear in the
// printed line.
SessionToken long_token() { return SessionToken{"tok", "user_1", std::numeric_limits<std::uint64_t>::max(), 0}; }

TokenRequest answering(TokenResult answer) {
  // The coroutine reads answer through the lambda object, so the TokenRequest has to stay alive
  // until the task has finished.
  return [answer](bool) -> fw::Task<TokenResult> { co_return answer; };
}

class Preflight : public ::testing::Test {
 protected:
  Preflight() {
    api_.base = web_.api_base();
    // Connections to the fake need its own certificate to be known, so it is written to a file
    // whose path is handed over.
    api_.extra_ca_file = fake::write_certificate(web_.certificate(), dir_.path()).string();
    api_.runtime = &runtime_;
  }

  // Members are destroyed in reverse order: api_, which keeps a pointer to runtime_, goes before
  // it, and the folder with the certificate goes last.
  test_support::TempDir dir_;
  fake::FakeWebApp web_;
  fw::Runtime runtime_{2};
  InternalApi api_;
  McpStateHandle agent_ = new_mcp_state();
  const SessionToken token_ = long_token();
};

TEST_F(Preflight, AllProbesOkAndTheLine) {
  const auto results = run_on(runtime_, run_preflight(api_, token_));
  ASSERT_EQ(results.size(), 10u);
  for (const auto& r : results) EXPECT_EQ(r.verdict, ProbeVerdict::ok) << r.path;
  const auto summary = summarize_preflight(results);
  EXPECT_EQ(preflight_line(summary, "abc123"),
            "agent preflight: 10 probed, degraded=[], core_failed=false, webapp=abc123, uploader=" +
                std::string(build::version));
  // Each probe sent its own query, names in byte order.
  const auto sent = web_.api_requests();
  ASSERT_EQ(sent.size(), 10u);
  // Without this flag the query check inside the loop could be passed over unnoticed if no request
  // had that path.
  bool environments = false;
  for (const auto& request : sent) {
    if (request.path.ends_with("/analysis/environments")) {
      environments = true;
      EXPECT_EQ(request.query, "currentPage=1&pageSize=5&view=all");
    }
    EXPECT_EQ(request.header("Authorization"), "Bearer tok");
  }
  EXPECT_TRUE(environments);
}

TEST_F(Preflight, EightInFlightAtOnceAndResultsInFinishingOrder) {
  // Every answer is held until the test lets it go, so that what is in flight is known whatever the
  // machine's pace: a new probe arrives only when one in flight has finished.
  const auto& probes = load_fingerprints().probes;
  // The numbers below rest on ten probes: eight in flight and two that have to wait for a place.
  ASSERT_EQ(probes.size(), 10u);
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> arrivals;
  std::vector<std::promise<void>> release(probes.size());
  for (std::size_t i = 0; i < probes.size(); ++i) {
    // The handler notes the arrival at once, but its reply is held until the matching promise is
    // set. share() is needed because each reply takes a copy of the future, and a plain
    // std::future cannot be copied.
    web_.server().route("GET", std::string(fake::web_app::api_path) + probes[i].path,
                        [&, held = release[i].get_future().share()](const fake::Request& request) {
                          std::lock_guard lock(mutex);
                          arrivals.push_back(request.path);
                          arrived.notify_all();
                          return fake::Reply{.status = 404, .body = "{}", .held = held};
                        });
  }
  const auto path_of = [&](std::size_t i) { return std::string(fake::web_app::api_path) + probes[i].path; };
  // Waits until `n` probes have arrived; what had arrived then.
  const auto arrivals_when = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    // Gives up after the time limit and returns what has arrived by then, so the callers check the
    // size themselves.
    arrived.wait_for(lock, std::chrono::seconds(120), [&] { return arrivals.size() >= n; });
    return arrivals;
  };
  std::vector<bool> released(probes.size(), false);
  const auto let_go = [&](std::size_t i) {
    // Setting a promise twice throws. Both the test body and the clean-up below release every
    // index, so releases already made have to be skipped.
    if (!released[i]) release[i].set_value();
    released[i] = true;
  };
  auto run = std::async(std::launch::async, [&] { return run_on(runtime_, run_preflight(api_, token_)); });
  // Whatever happens, the held answers go before the run is waited for.
  struct LetAllGo {
    // Declared after run and so destroyed before it. A failed ASSERT leaves the test early, and
    // the destructor of a std::async future blocks until its task ends, which cannot happen while
    // answers are still held.
    std::function<void()> go;
    ~LetAllGo() { go(); }
  } let_all_go{[&] {
    for (std::size_t i = 0; i < probes.size(); ++i) let_go(i);
  }};

  // Eight at once, the first eight of the document, and no more while none has finished.
  auto first = arrivals_when(8);
  ASSERT_EQ(first.size(), 8u);
  // Sorted on both sides, because the first eight may arrive in any order among themselves.
  std::sort(first.begin(), first.end());
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < 8; ++i) expected.push_back(path_of(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(first, expected);
  // The second probe finishes first; only then does the ninth start, and it finishes next.
  let_go(1);
  // Indexes 0 to 7 fill the eight places; releasing 1 leaves seven in flight, so index 8 can
  // start.
  const auto ninth = arrivals_when(9);
  ASSERT_EQ(ninth.size(), 9u);
  EXPECT_EQ(ninth.back(), path_of(8));
  let_go(8);
  // The tenth probe can start only in the place that index 8 gives up. Waiting for it proves that
  // 8 has finished before the rest are released, which fixes the first two results as 1 and 8.
  EXPECT_EQ(arrivals_when(10).size(), 10u);
  for (std::size_t i = 0; i < probes.size(); ++i) let_go(i);
  // A bounded wait, so a stuck run is reported here and get() is not reached before a result is
  // ready.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  const auto results = run.get();
  ASSERT_EQ(results.size(), 10u);
  for (const auto& r : results) EXPECT_EQ(r.verdict, ProbeVerdict::gone) << r.path;
  EXPECT_EQ(results[0].path, probes[1].path) << "in finishing order, not in document order";
  EXPECT_EQ(results[1].path, probes[8].path) << "in finishing order, not in document order";
  EXPECT_TRUE(summarize_preflight(results).core_failed);
}

TEST_F(Preflight, ProbeFailuresBecomeVerdicts) {
  const std::string api(fake::web_app::api_path);
  // Most verdicts come from the status and the shape of the body. A 200 with JSON of another
  // shape, or with an empty body, is changed; a body that is not JSON is unreachable, as is a 429;
  // a 401 is forbidden. An empty list of jobs is skipped, since it has no item whose shape could
  // be looked at.
  web_.api_reply("/users/current", fake::json_reply(200, R"({"email":null})"));
  web_.api_reply("/laboratories", fake::json_reply(200, R"({})"));
  web_.api_reply("/my-experiments", fake::json_reply(401, "{}"));
  web_.api_reply("/projects", fake::json_reply(429, "{}"));
  web_.api_reply("/data-sources", fake::Reply{.status = 200, .body = "<html>"});
  web_.api_reply("/analysis/jobs", fake::json_reply(200, R"({"total":0,"items":[]})"));
  web_.api_reply("/analysis/sessions", fake::json_reply(200, ""));
  std::map<std::string, ProbeVerdict> verdicts;
  // Collected by path, because the results come in finishing order, which differs from run to run.
  for (const auto& r : run_on(runtime_, run_preflight(api_, token_))) verdicts[r.path] = r.verdict;
  EXPECT_EQ(verdicts["/users/current"], ProbeVerdict::changed);
  EXPECT_EQ(verdicts["/laboratories"], ProbeVerdict::changed);
  EXPECT_EQ(verdicts["/my-experiments"], ProbeVerdict::forbidden);
  EXPECT_EQ(verdicts["/projects"], ProbeVerdict::unreachable);
  EXPECT_EQ(verdicts["/data-sources"], ProbeVerdict::unreachable);
  EXPECT_EQ(verdicts["/analysis/jobs"], ProbeVerdict::skipped);
  EXPECT_EQ(verdicts["/analysis/sessions"], ProbeVerdict::changed);
  // This probe was left with the fake's default answer, so it shows that failures elsewhere do not
  // spoil it.
  EXPECT_EQ(verdicts["/analysis/environments"], ProbeVerdict::ok);
}

TEST_F(Preflight, CurrentUserTable) {
  struct Case {
    const char* what;
    std::string body;
    std::expected<CurrentUser, std::string> expected;  // the error's message
  };
  const std::string not_said = "Tessara did not say who this session belongs to.";
  const std::string guest = "The Tessara sign-in is no longer being accepted.";
  const Case cases[] = {
      {"a user", R"({"email":"a@x.org","technicalUser":false})", CurrentUser{"a@x.org", false}},
      {"a technical user", R"({"email":"a@x.org","technicalUser":true})", CurrentUser{"a@x.org", true}},
      {"technicalUser as a text", R"({"email":"a@x.org","technicalUser":"true"})", CurrentUser{"a@x.org", false}},
      {"no technicalUser", R"({"email":"a@x.org"})", CurrentUser{"a@x.org", false}},
      {"four letters of guest", R"({"email":"gues"})", CurrentUser{"gues", false}},
      {"guest", R"({"email":"GuEsT-7@x.org"})", std::unexpected(guest)},
      {"no email", R"({"name":"a"})", std::unexpected(not_said)},
      {"empty email", R"({"email":""})", std::unexpected(not_said)},
      {"email a number", R"({"email":5})", std::unexpected(not_said)},
      {"an array", R"([{"email":"a@x.org"}])", std::unexpected(not_said)},
  };
  for (const auto& c : cases) {
    web_.api_reply("/users/current", fake::json_reply(200, c.body));
    const auto user = run_on(runtime_, read_current_user(api_, token_));
    if (c.expected) {
      ASSERT_TRUE(user) << c.what << ": " << user.error().message;
      EXPECT_EQ(*user, *c.expected) << c.what;
      // The answer uses the key technical_user, where the web app's own body says technicalUser.
      EXPECT_EQ(current_user_json(*user).dump(),
                (json{{"email", c.expected->email}, {"technical_user", c.expected->technical_user}}.dump()));
    } else {
      ASSERT_FALSE(user) << c.what;
      EXPECT_EQ(user.error().message, c.expected.error()) << c.what;
      // The two messages go with different kinds: a guest means that the sign-in has lapsed, while
      // an unusable answer is treated as a route that no longer does its job.
      EXPECT_EQ(user.error().kind, c.expected.error() == guest ? ErrorKind::AUTH_EXPIRED : ErrorKind::ROUTE_GONE);
    }
  }
}

TEST_F(Preflight, CheckStoresTheSummaryAndTellsTheChange) {
  struct Case {
    const char* what;
    TokenRequest request;
    fake::Reply user;
    bool inconclusive;
  };
  const Case cases[] = {
      {"a usable session", answering(long_token()), fake::json_reply(200, R"({"email":"a@x.org"})"), false},
      {"no session", answering(std::unexpected(SigninError{Kind::NoSession, {}})),
       fake::json_reply(200, R"({"email":"a@x.org"})"), true},
      {"a guest", answering(long_token()), fake::json_reply(200, R"({"email":"guest@x.org"})"), true},
      {"the user read fails", answering(long_token()), fake::json_reply(500, "{}"), true},
  };
  for (const auto& c : cases) {
    web_.api_reply("/users/current", c.user);
    // Cleared for each row, so that the count of requests below covers this row alone.
    web_.server().clear_requests();
    // Starts from an older summary that is not inconclusive, so a check that stored nothing would
    // be noticed in every row.
    lock_agent_state(*agent_)->status.preflight = PreflightSummary{{}, {"jobs"}, true, false};
    int told = 0;
    StderrCapture err;
    run_on(runtime_, check_current_user_with(c.request, api_, agent_, [&] { ++told; }));
    const std::string line = err.text();
    const auto stored = lock_agent_state(*agent_)->status.preflight;
    ASSERT_TRUE(stored) << c.what;
    EXPECT_EQ(stored->inconclusive, c.inconclusive) << c.what;
    // The change is told once even when nothing could be found out, because the older summary has
    // been replaced all the same.
    EXPECT_EQ(told, 1) << c.what;
    if (c.inconclusive) {
      EXPECT_EQ(*stored, PreflightSummary::inconclusive_summary()) << c.what;
      EXPECT_EQ(line, "") << c.what;
      // At most the read of the current user goes out; without a session there may be no request
      // at all.
      EXPECT_LE(web_.api_requests().size(), 1u) << c.what << ": no probe is sent";
    } else {
      EXPECT_EQ(stored->results.size(), 10u) << c.what;
      EXPECT_EQ(line, preflight_line(*stored, load_route_manifest().webapp_sha) + "\n") << c.what;
      EXPECT_EQ(line.find("tok"), std::string::npos) << c.what;
    }
  }
}

TEST_F(Preflight, AGoneOrientationProbeIsTold) {
  web_.api_reply("/laboratories", fake::json_reply(404, "{}"));
  StderrCapture err;
  run_on(runtime_, check_current_user_with(answering(long_token()), api_, agent_, [] {}));
  const auto line = err.text();
  // The line names the capability of the failed probe and not its path. The match stops at
  // webapp=, as the values after it change with the build.
  EXPECT_NE(line.find("agent preflight: 10 probed, degraded=[\"orientation\"], core_failed=true, webapp="), std::string::npos)
      << line;
}

// ---- the sign-in wait ----

struct WaitScript {
  std::vector<TokenResult> answers;  // the last one repeats
  std::atomic<int> asked{0};
  std::atomic<bool> window{true};
  int hidden = 0, told = 0, checks = 0;
  std::chrono::steady_clock::time_point first_ask{};

  SignInSteps steps() {
    // The steps keep a pointer to this script, so it has to outlive the wait that uses them.
    SignInSteps s;
    s.request = [this](bool) -> fw::Task<TokenResult> {
      if (asked++ == 0) first_ask = std::chrono::steady_clock::now();
      // Clamped to the last entry: with three answers, the asks get entries 0, 1, 2 and then 2
      // again. There must be at least one answer, as size() - 1 would wrap round on an empty list.
      const std::size_t at = std::min<std::size_t>(asked - 1, answers.size() - 1);
      TokenResult answer = answers[at];
      co_return answer;
    };
    s.window_exists = [this] { return window.load(); };
    s.hide_window = [this] { ++hidden; };
    s.identity_changed = [this] { ++told; };
    s.start_check = [this] { ++checks; };
    return s;
  }
};

TEST(SignInWait, ATokenBecomesTheIdentityThenTheWindowHides) {
  auto agent = new_mcp_state();
  WaitScript script;
  script.answers = {std::unexpected(SigninError{Kind::NoSession, {}}), std::unexpected(SigninError{Kind::NoSession, {}}),
                    SessionToken{"secret-text", "user_7", 9'000'000'000'000, 8'000'000'000'000}};
  const auto started = std::chrono::steady_clock::now();
  StderrCapture err;
  // A poll of 200 ms against a limit of 10 s leaves ample room for the three asks.
  run_to_end(wait_for_sign_in_with(script.steps(), agent, std::chrono::seconds(10), std::chrono::milliseconds(200)));
  EXPECT_EQ(err.text(), "") << "nobody signed in yet is no news";
  EXPECT_GE(script.first_ask - started, std::chrono::milliseconds(200)) << "the first look comes after one poll";
  // Two looks without a session and one with a token. The script would go on repeating the token,
  // so a count of 3 also shows that the wait stops at the first one.
  EXPECT_EQ(script.asked.load(), 3);
  EXPECT_EQ(script.hidden, 1);
  EXPECT_EQ(script.told, 1);
  EXPECT_EQ(script.checks, 1);
  auto guard = lock_agent_state(*agent);
  // The user text of the token goes into user_email as it is.
  EXPECT_EQ(guard->status.identity.user_email, "user_7");
  EXPECT_EQ(guard->status.identity.user_expires_ms, 9'000'000'000'000u);
  // The claims keep the user and the two times; the token's text is not among them.
  EXPECT_EQ(guard->session_claims, (SessionClaims{"user_7", 9'000'000'000'000, 8'000'000'000'000}));
}

TEST(SignInWait, EndsAndWaitsAsItShould) {
  const TokenResult no_session = std::unexpected(SigninError{Kind::NoSession, {}});
  struct Case {
    const char* what;
    std::vector<TokenResult> answers;
    bool window;
    bool already_signed_in;
    // A value of -1 leaves the count unchecked, because the number of looks that fit into one
    // second depends on the machine's pace.
    int asked;
    std::string err;  // standard error, "" for none
  };
  const std::string deadline = "sign-in: nobody finished signing in within 1s\n";
  const Case cases[] = {
      {"the window is gone", {no_session}, false, false, 0, ""},
      {"already signed in", {no_session}, true, true, 0, ""},
      {"the window closes while asked", {std::unexpected(SigninError{Kind::WindowNotOpen, {}})}, true, false, 1, ""},
      {"nobody signs in", {no_session}, true, false, -1, deadline},
      {"the page does not answer", {std::unexpected(SigninError{Kind::Timeout, {}})}, true, false, -1,
       "sign-in: still waiting (Tessara did not answer in time.)\n"},
  };
  for (const auto& c : cases) {
    auto agent = new_mcp_state();
    // Claims that are already present end the wait before the first look, hence the expected count
    // of 0.
    if (c.already_signed_in) lock_agent_state(*agent)->session_claims = SessionClaims{"x", 1, 1};
    WaitScript script;
    script.answers = c.answers;
    script.window = c.window;
    StderrCapture err;
    run_to_end(wait_for_sign_in_with(script.steps(), agent, std::chrono::seconds(1), std::chrono::milliseconds(300)));
    const std::string text = err.text();
    if (c.asked >= 0) {
      EXPECT_EQ(script.asked.load(), c.asked) << c.what;
    }
    EXPECT_EQ(script.hidden, 0) << c.what;
    // Silence before the limit is required when nobody signs in, so the whole text must be the
    // deadline line. With a page that does not answer, a waiting line comes first and the deadline
    // line last, and what stands between them is left open.
    if (c.err == deadline) {
      EXPECT_EQ(text, deadline) << c.what << ": told once";
    } else if (!c.err.empty()) {
      EXPECT_TRUE(text.starts_with(c.err)) << c.what << ": " << text;
      EXPECT_TRUE(text.ends_with(deadline)) << c.what << ": " << text;
    } else {
      EXPECT_EQ(text, "") << c.what;
    }
    // Fails only if an identity turned up although no row supplies a token.
    EXPECT_FALSE(lock_agent_state(*agent)->status.identity.user_email.has_value() && !c.already_signed_in) << c.what;
  }
}

}  // namespace
}  // namespace velquin::mcp
