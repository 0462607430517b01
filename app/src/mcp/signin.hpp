// The signed-in user's session as the tools ask for it: a token requested from the hidden sign-in
// window for every call and never kept.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "framework/app.hpp"
#include "mcp/error.hpp"
#include "mcp/state.hpp"

namespace velquin::mcp {

inline constexpr std::string_view kSigninWindowLabel = "tessara-signin";

struct SessionToken {
  std::string token;
  std::string sub;
  std::uint64_t expires_at_ms = 0;
  std::uint64_t issued_at_ms = 0;
};

struct SigninError {
  enum class Kind { NoSession, WindowNotOpen, Unusable, Timeout };
  Kind kind = Kind::WindowNotOpen;
  std::string text;  // what Unusable carries
};

std::string signin_error_text(const SigninError& error);

// A token of at least 25 s of life from the sign-in window.
boost::asio::awaitable<std::expected<SessionToken, SigninError>> obtain_session_token(const fw::App& app);

// The token for one tool call. Without an application: INTERNAL. A failed request becomes the
// not-signed-in error (AUTH_EXPIRED) and, unless it timed out, marks the sign-in expired; a token
// clears that mark.
boost::asio::awaitable<std::expected<SessionToken, McpError>> session_token_for_tool(const std::optional<fw::App>& app,
                                                                                     McpState& agent);

}  // namespace velquin::mcp
