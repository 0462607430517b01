// The sign-in window of Tessara's web app and the session tokens its page gives. The window is
// opened, raised, hidden and closed here; its page answers a token request with a message that is
// read into a token (claims decoded, signature left to Tessara) or a failure. A token is asked for
// anew whenever one is needed, refreshed when it is about to lapse, and never kept: not in the agent
// state, not on disk, not in any log.
//
// Threads: the window operations wait for the main thread, so they run on the main thread itself
// or on the blocking pool, never on a coroutine of the I/O pool; the token requests are coroutines
// that send their window work to the blocking pool themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "records/error.hpp"
#include "mcp/state/state.hpp"

namespace velquin::mcp {

inline constexpr std::string_view kSigninWindowLabel = "tessara-signin";
inline constexpr std::string_view kSigninWindowTitle = "Sign in to Tessara";
inline constexpr std::string_view kSessionTokenEvent = "tessara-session-token";
inline constexpr std::string_view kIdentityChangedEvent = "agent-identity-changed";

// How long a token request waits for the page's answer.
inline constexpr std::chrono::seconds kTokenAnswerWait{15};
// A token with less life left than this is refreshed before it is used.
inline constexpr std::uint64_t kMinimumTokenLifeMs = 25'000;

// One token from the page, for one use. `token` is the bearer text: it is never logged, stored or
// shown, and nothing of it outlives the call it was asked for.
struct SessionToken {
  std::string token;
  std::string sub;  // never empty
  std::uint64_t expires_at_ms = 0;
  std::uint64_t issued_at_ms = 0;
};

struct SigninError {
  enum class Kind { NoSession, WindowNotOpen, Unusable, Timeout };
  Kind kind = Kind::WindowNotOpen;
  std::string text;  // what Unusable carries

  bool operator==(const SigninError&) const = default;
};

// "Nobody is signed in to Tessara.", "The Tessara sign-in window is not open.",
// "Tessara returned an unusable session ({text}).", "Tessara did not answer in time.".
std::string signin_error_text(const SigninError& error);

using TokenResult = std::expected<SessionToken, SigninError>;

// ---- the page's answer and the token's claims ----

// What the page sends with the event `tessara-session-token`.
struct TokenMessage {
  bool ok = false;
  std::optional<std::string> token;   // absent or null: none
  std::optional<std::string> reason;  // absent or null: none

  bool operator==(const TokenMessage&) const = default;
};

// The session token's own claims (the laboratory key has claims of its own).
struct TokenClaims {
  std::optional<std::string> sub;
  std::optional<std::uint64_t> exp;  // seconds since 1970
  std::optional<std::uint64_t> iat;  // seconds since 1970

  bool operator==(const TokenClaims&) const = default;
};

// A JSON object {ok, token, reason}, or an array of exactly those three values in that order.
// `ok` is required; other keys are skipped; a repeated key, a value of the wrong type or anything
// after the value fails with the reader's description.
std::expected<TokenMessage, std::string> read_token_message(std::string_view text);

// A JSON object {sub, exp, iat} (or an array of those three values); absent and null are missing;
// `exp` and `iat` are non-negative integers of 64 bits.
std::expected<TokenClaims, std::string> read_session_claims(std::string_view text);

// The token's claims, from its second dot-separated part (base64url, unpadded or canonically
// padded); `exp` and `iat` seconds become milliseconds, saturating. None when the text has no ".",
// the part does not decode or read, or `sub` (not empty), `exp` or `iat` is missing. The signature
// is not checked: Tessara judges the token.
std::optional<SessionToken> decode_session_claims(std::string_view token);

// The page's answer read into a token or a failure.
TokenResult parse_token_message(std::string_view payload);

// The answer slot of one token request: the sending end of its channel, taken by the first answer.
struct TokenAnswerSlot {
  std::mutex mutex;
  std::optional<fw::OneShotSender<TokenResult>> sender;
};

// The listener's body: reads the payload, then hands the outcome to the request when the slot still
// holds its sender; any later answer is read and dropped.
void on_session_token_event(TokenAnswerSlot& slot, std::string_view payload);

// ---- the window ----

// The address the window opens: the web app's root with its trailing "/".
std::string signin_page_address();

// The settings of the window `tessara-signin`: the web app's root page, 520 x 720 and resizable,
// the sign-in page script, no command bridge, storage in memory only, the program's own pages
// refused, one channel for the token answers of the web app's origin. Fails with "bad sign-in URL:
// {e}" when the root cannot be read or is not https.
std::expected<fw::WindowOptions, std::string> signin_window_options();

// Opens the window `tessara-signin` on the web app's root page, or shows, restores and focuses it
// when it exists. Errors: "bad sign-in URL: {e}", "could not open the sign-in window: {e}".
// Blocking: call it on the main thread or the blocking pool.
std::expected<void, std::string> open_signin_window(const fw::App& app);

// Hides the window; a missing window or a refusal is told on standard error. Blocking.
void hide_signin_window(const fw::App& app);

// Closes the window when it exists; failures are ignored. Blocking.
void close_signin_window(const fw::App& app);

// Tells every window that the signed-in identity changed (`agent-identity-changed`, no payload).
// Does not wait.
void emit_identity_changed(const fw::App& app);

// ---- token requests ----

// Asks the window's page for a token: a fresh one when `skip_cache`. WindowNotOpen without the
// window; Timeout when no answer comes within kTokenAnswerWait; the listener is removed on every
// path.
fw::Task<TokenResult> capture_session_token(fw::App app, bool skip_cache);

// One token request: `skip_cache` as above. Tests put a scripted page in place of the window.
using TokenRequest = std::function<fw::Task<TokenResult>(bool skip_cache)>;

// The window's page as a TokenRequest.
TokenRequest window_token_request(fw::App app);

// The life left in a token at `now_ms` (0 once it has passed).
std::uint64_t remaining_life_ms(const SessionToken& token, std::uint64_t now_ms);

// A token with at least kMinimumTokenLifeMs of life left: the page's cached one when it has that
// much, else a fresh one; Unusable ("the Tessara session is expiring and could not be refreshed")
// when the fresh one is short too. An error of either request is the result.
fw::Task<TokenResult> obtain_session_token(fw::App app);
fw::Task<TokenResult> obtain_session_token_from(TokenRequest request);

// The not-signed-in error a tool gets for a failed token request.
McpError not_signed_in_error(const SigninError& error);

// The token for one tool call. Without a token request (no application): INTERNAL "No window is
// available to obtain a Tessara session.". A failed request becomes the not-signed-in error and,
// unless it timed out or no sign-in is recorded (none yet, or signed out), marks the sign-in
// expired; a token clears that mark.
fw::Task<std::expected<SessionToken, McpError>> session_token_for_tool(TokenRequest request, McpStateHandle agent);

// ---- the signed-in identity in the agent state ----

// Records a sign-in: the token's subject and expiry as the identity, its claims, and the sign-in no
// longer expired. The token text is not kept.
void record_sign_in(McpState& agent, const SessionToken& token);

// Forgets the sign-in: identity, claims and the expired mark are cleared; the preflight stays.
void forget_sign_in(McpState& agent);

}  // namespace velquin::mcp
