// After a sign-in: the wait that turns a session in the sign-in window into the signed-in identity,
// the check of the session's user, and the preflight that probes the internal-API routes the tools
// rely on against their recorded response shapes. The summary is kept in the agent state, where the
// agent window, the tool catalogue and the readiness report read it.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "records/error.hpp"
#include "mcp/session/internal.hpp"
#include "mcp/session/signin.hpp"
#include "mcp/state/state.hpp"

namespace velquin::mcp {

// How long a sign-in is waited for, and how often the window is asked.
inline constexpr std::chrono::seconds kSignInDeadline{300};
inline constexpr std::chrono::seconds kSignInPoll{2};
// Probes in flight at once.
inline constexpr std::size_t kPreflightInFlight = 8;

// The session's user, as `tessara_whoami` answers it: {"email", "technical_user"}.
struct CurrentUser {
  std::string email;  // never empty
  bool technical_user = false;

  bool operator==(const CurrentUser&) const = default;
};
nlohmann::json current_user_json(const CurrentUser& user);

// The user of an answer of "/users/current": ROUTE_GONE without a text `email` that is not empty,
// AUTH_EXPIRED for a guest's e-mail.
std::expected<CurrentUser, McpError> current_user_of(const nlohmann::json& answer);

// One GET of "/users/current", read as above.
fw::Task<std::expected<CurrentUser, McpError>> read_current_user(const InternalApi& api, const SessionToken& token);

// One GET per probe of the compiled-in fingerprints, at most kPreflightInFlight at a time, each
// judged as it finishes; the results in the order they finished.
fw::Task<std::vector<ProbeResult>> run_preflight(const InternalApi& api, const SessionToken& token);

// "agent preflight: {n} probed, degraded=[...], core_failed={..}, webapp={sha}, uploader={version}".
std::string preflight_line(const PreflightSummary& summary, std::string_view webapp_sha);

// The steps of a sign-in that touch the window and the web, so that tests can put a scripted page
// and a fake web app in their place.
struct SignInSteps {
  TokenRequest request;                 // the window's page
  std::function<bool()> window_exists;  // blocking: run on the blocking pool
  std::function<void()> hide_window;    // blocking
  std::function<void()> identity_changed;
  std::function<void()> start_check;    // starts check_current_user without waiting for it
  fw::Runtime* runtime = nullptr;
};
SignInSteps sign_in_steps(fw::App app, McpStateHandle agent);

// Waits for somebody to sign in in the sign-in window: first look after kSignInPoll, then every
// kSignInPoll, until kSignInDeadline. Ends without a word when the window is gone or a sign-in is
// already recorded. A token is recorded as the signed-in identity; the window is then hidden, the
// identity change told and the user check started.
fw::Task<> wait_for_sign_in(fw::App app, McpStateHandle agent);
fw::Task<> wait_for_sign_in_with(SignInSteps steps, McpStateHandle agent,
                                 std::chrono::steady_clock::duration deadline = kSignInDeadline,
                                 std::chrono::steady_clock::duration poll = kSignInPoll);

// Reads the session's user, probes the internal API and stores the preflight summary (an
// inconclusive one when there is no token or no usable user), then tells the identity change and,
// for a conclusive summary, writes the preflight line to standard error.
fw::Task<> check_current_user(fw::App app, McpStateHandle agent);
fw::Task<> check_current_user_with(TokenRequest request, InternalApi api, McpStateHandle agent,
                                   std::function<void()> identity_changed);

}  // namespace velquin::mcp
