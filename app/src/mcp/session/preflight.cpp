/*
 * Polls the sign-in window until its page yields a session token, records the identity, then
 * starts a separate check that reads the user and probes the internal API. The probes run on a
 * small pool of coroutines sharing one index and one result list under a mutex, and their verdicts
 * are condensed into the summary kept in the agent state. State is written before the identity
 * change is told, so a listener reading it then finds the new values. That happens twice for one
 * sign-in: after the identity is recorded, and again after the summary is stored.
 */
#include "mcp/session/preflight.hpp"

#include <cstdio>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/build_settings.hpp"
#include "mcp/routes/manifest.hpp"
#include "mcp/routes/probes.hpp"

namespace velquin::mcp {

namespace {

using json = nlohmann::json;
namespace asio = boost::asio;

constexpr std::string_view kCurrentUserPath = "/users/current";

McpError record(ErrorKind kind, std::string message, std::string hint) {
  return McpError{kind, std::nullopt, false, std::move(message), std::move(hint)};
}

void store_summary(McpState& agent, PreflightSummary summary) {
  auto guard = lock_agent_state(agent);
  guard->status.preflight = std::move(summary);
}

// The guard is a temporary that dies with this expression, so the waiting coroutine never suspends
// while holding the agent state's lock.
bool sign_in_recorded(McpState& agent) { return lock_agent_state(agent)->session_claims.has_value(); }

}  // namespace

json current_user_json(const CurrentUser& user) {
  return json{{"email", user.email}, {"technical_user", user.technical_user}};
}

std::expected<CurrentUser, McpError> current_user_of(const json& answer) {
  const json* email = nullptr;
  if (answer.is_object()) {
    if (const auto it = answer.find("email"); it != answer.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      email = &*it;
  }
  if (!email) {
    return std::unexpected(record(ErrorKind::ROUTE_GONE, "Tessara did not say who this session belongs to.",
                                  "This uploader may be out of date."));
  }
  const auto& text = email->get_ref<const std::string&>();
  // "Guest17" counts as a guest and fails here, although the request itself succeeded.
  if (starts_with_guest(text)) {
    return std::unexpected(record(ErrorKind::AUTH_EXPIRED, "The Tessara sign-in is no longer being accepted.",
                                  "Sign in again in the agent window."));
  }
  // `email` is set only for an object, so the lookup is valid here. A missing flag or one of
  // another type, such as the text "true", reads as false.
  const auto technical = answer.find("technicalUser");
  return CurrentUser{text, technical != answer.end() && technical->is_boolean() && technical->get<bool>()};
}

fw::Task<std::expected<CurrentUser, McpError>> read_current_user(const InternalApi& api, const SessionToken& token) {
  auto task = call_internal_api(api, std::string(kCurrentUserPath), {}, token);
  auto answer = co_await std::move(task);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return current_user_of(*answer);
}

namespace {

// What the probe workers of one run share: the next probe to start and the results so far.
struct ProbeRun {
  // Guards `next` and `results`; workers release it before awaiting a request, so a slow probe
  // doesn't hold up the others.
  std::mutex mutex;
  std::size_t next = 0;
  std::vector<ProbeResult> results;
};

// Takes the next probe not yet started, sends it, judges its answer, and goes on until none is left.
fw::Task<> probe_worker(const InternalApi& api, const SessionToken& token, std::shared_ptr<ProbeRun> run) {
  const auto& probes = load_fingerprints().probes;
  for (;;) {
    std::size_t index = 0;
    {
      // Test and increment share one lock, so no probe is taken twice. With 10 probes and 8
      // workers, indexes 0 to 7 go first, the earliest finishers take 8 and 9, and a worker
      // finding 10 ends.
      std::lock_guard lock(run->mutex);
      if (run->next >= probes.size()) co_return;
      index = run->next++;
    }
    const Probe& probe = probes[index];
    // Stays in place when the call throws: an error without a status, which is judged below as
    // status 0.
    std::expected<json, McpError> answer = std::unexpected(
        McpError{ErrorKind::INTERNAL, std::nullopt, false, "The probe could not be sent.", std::nullopt});
    try {
      auto read = call_internal_api(api, probe.path, QueryPairs(probe.params.begin(), probe.params.end()), token);
      answer = co_await std::move(read);
    } catch (...) {
      // Judged as a probe that got no answer; the other probes go on.
    }
    // A value means some 2xx status, whose exact number is not passed on, so 200 stands for it. A
    // failure is judged by its own status, for example 404, with a null body.
    const ProbeVerdict verdict = answer ? judge_probe(probe, 200, *answer)
                                        : judge_probe(probe, answer.error().http_status.value_or(0), json(nullptr));
    std::lock_guard lock(run->mutex);
    run->results.push_back(ProbeResult{probe.path, probe.capability, verdict, probe.confirmed});
  }
}

}  // namespace

// The workers hold `api` and `token` by reference, so both must outlive this task, and it must not
// return before the last worker has ended.
fw::Task<std::vector<ProbeResult>> run_preflight(const InternalApi& api, const SessionToken& token) {
  const auto& probes = load_fingerprints().probes;
  auto run = std::make_shared<ProbeRun>();
  run->results.reserve(probes.size());
  // At most kPreflightInFlight workers, each starting the next probe as soon as its own has
  // finished; all of them inside this task, which waits for the last.
  auto executor = co_await asio::this_coro::executor;
  using Worker = decltype(asio::co_spawn(executor, probe_worker(api, token, run), asio::deferred));
  // Deferred operations: no worker runs until the group's async_wait starts them together.
  std::vector<Worker> workers;
  for (std::size_t i = 0; i < std::min(kPreflightInFlight, probes.size()); ++i)
    workers.push_back(asio::co_spawn(executor, probe_worker(api, token, run), asio::deferred));
  if (!workers.empty()) {
    auto all = asio::experimental::make_parallel_group(std::move(workers))
                   .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    co_await std::move(all);
  }
  std::lock_guard lock(run->mutex);
  co_return std::move(run->results);
}

// Degraded names "a" and "b" give degraded=["a", "b"]; with none it is [].
std::string preflight_line(const PreflightSummary& summary, std::string_view webapp_sha) {
  std::string degraded = "[";
  for (std::size_t i = 0; i < summary.degraded.size(); ++i) {
    if (i > 0) degraded += ", ";
    degraded += "\"" + summary.degraded[i] + "\"";
  }
  degraded += "]";
  return "agent preflight: " + std::to_string(summary.results.size()) + " probed, degraded=" + degraded +
         ", core_failed=" + (summary.core_failed ? "true" : "false") + ", webapp=" + std::string(webapp_sha) +
         ", uploader=" + std::string(build::version);
}

SignInSteps sign_in_steps(fw::App app, McpStateHandle agent) {
  SignInSteps steps;
  steps.request = window_token_request(app);
  steps.window_exists = [app] { return app.get_window(kSigninWindowLabel).has_value(); };
  steps.hide_window = [app] { hide_signin_window(app); };
  steps.identity_changed = [app] { emit_identity_changed(app); };
  // Spawned rather than awaited, so the sign-in wait ends without waiting for the probes.
  steps.start_check = [app, agent] { app.runtime().spawn(check_current_user(app, agent), "check the signed-in user"); };
  steps.runtime = &app.runtime();
  return steps;
}

fw::Task<> wait_for_sign_in_with(SignInSteps steps, McpStateHandle agent, std::chrono::steady_clock::duration deadline,
                                 std::chrono::steady_clock::duration poll) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Tested before the sleep, so the last look can fall up to one poll late: with 300 s and 2 s,
    // a round begun at 299 s still looks at about 301 s.
    if (std::chrono::steady_clock::now() >= until) {
      std::fprintf(stderr, "sign-in: nobody finished signing in within %llds\n",
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()));
      co_return;
    }
    co_await fw::sleep_for(poll);
    // The window lookup waits for the main thread: never on a thread of the I/O pool.
    bool exists = false;
    if (steps.runtime) {
      auto looked = steps.runtime->blocking(steps.window_exists);
      exists = co_await std::move(looked);
    } else {
      exists = steps.window_exists();
    }
    if (!exists) co_return;
    if (sign_in_recorded(*agent)) co_return;
    // The request is copied, not moved, because later rounds call it again.
    auto asked = obtain_session_token_from(steps.request);
    auto token = co_await std::move(asked);
    if (!token) {
      switch (token.error().kind) {
        case SigninError::Kind::NoSession:
          continue;
        // The window can close between the lookup above and this request.
        case SigninError::Kind::WindowNotOpen:
          co_return;
        // A timeout or an unusable answer may pass, so it is logged and the next round asks again.
        default:
          std::fprintf(stderr, "sign-in: still waiting (%s)\n", signin_error_text(token.error()).c_str());
          continue;
      }
    }
    record_sign_in(*agent, *token);
    if (steps.runtime) {
      auto hidden = steps.runtime->blocking(steps.hide_window);
      co_await std::move(hidden);
    } else {
      steps.hide_window();
    }
    steps.identity_changed();
    steps.start_check();
    co_return;
  }
}

fw::Task<> wait_for_sign_in(fw::App app, McpStateHandle agent) {
  auto task = wait_for_sign_in_with(sign_in_steps(app, agent), agent);
  co_await std::move(task);
}

// Parameters are taken by value because the task may be spawned and outlive its caller; the reads
// below borrow `api` and the token from this frame.
fw::Task<> check_current_user_with(TokenRequest request, InternalApi api, McpStateHandle agent,
                                   std::function<void()> identity_changed) {
  // Stands unless both the token and the user are obtained; without them no probe is sent.
  PreflightSummary summary = PreflightSummary::inconclusive_summary();
  auto asked = obtain_session_token_from(std::move(request));
  if (auto token = co_await std::move(asked)) {
    if (auto user = co_await read_current_user(api, *token)) {
      summary = summarize_preflight(co_await run_preflight(api, *token));
    }
  }
  // The flag and the line are taken before the summary is moved into the state.
  const bool inconclusive = summary.inconclusive;
  std::string line = inconclusive ? std::string() : preflight_line(summary, load_route_manifest().webapp_sha);
  store_summary(*agent, std::move(summary));
  if (identity_changed) identity_changed();
  if (!inconclusive) std::fprintf(stderr, "%s\n", line.c_str());
}

fw::Task<> check_current_user(fw::App app, McpStateHandle agent) {
  auto task = check_current_user_with(window_token_request(app), internal_api_for(app.runtime()), agent,
                                   [app] { emit_identity_changed(app); });
  co_await std::move(task);
}

}  // namespace velquin::mcp
