#include "mcp/signin.hpp"

namespace velquin::mcp {

std::string signin_error_text(const SigninError& error) {
  switch (error.kind) {
    case SigninError::Kind::NoSession:
      return "Nobody is signed in to Tessara.";
    case SigninError::Kind::WindowNotOpen:
      return "The Tessara sign-in window is not open.";
    case SigninError::Kind::Unusable:
      return "Tessara returned an unusable session (" + error.text + ").";
    case SigninError::Kind::Timeout:
      return "Tessara did not answer in time.";
  }
  return {};
}

boost::asio::awaitable<std::expected<SessionToken, SigninError>> obtain_session_token(const fw::App& app) {
  if (!app.get_window(kSigninWindowLabel)) co_return std::unexpected(SigninError{SigninError::Kind::WindowNotOpen, {}});
  // Nothing in this version opens the sign-in window or answers from its page: a window that exists
  // anyway never answers, which is a time-out.
  co_return std::unexpected(SigninError{SigninError::Kind::Timeout, {}});
}

boost::asio::awaitable<std::expected<SessionToken, McpError>> session_token_for_tool(const std::optional<fw::App>& app,
                                                                                     McpState& agent) {
  if (!app) {
    co_return std::unexpected(McpError{ErrorKind::INTERNAL, std::nullopt, false,
                                       "No window is available to obtain a Tessara session.", std::nullopt});
  }
  auto token = co_await obtain_session_token(*app);
  {
    auto guard = lock_agent_state(agent);
    if (token) {
      guard->status.sign_in_expired = false;
    } else if (token.error().kind != SigninError::Kind::Timeout) {
      guard->status.sign_in_expired = true;
    }
  }
  if (token) co_return std::move(*token);
  co_return std::unexpected(McpError{
      ErrorKind::AUTH_EXPIRED, std::nullopt, false, "Not signed in to Tessara (" + signin_error_text(token.error()) + ").",
      "Ask the user to sign in: in Velquin Tessara Uploader, open Agent access (the MCP mark in the title row, or Help > "
      "Agent access) and press 'Sign in to Tessara'. Signing in does not survive a restart of the app. Then call "
      "again; no reconnect is needed."});
}

}  // namespace velquin::mcp
