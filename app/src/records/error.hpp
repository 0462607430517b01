// The error record of the agent tools and the cloud calls behind them, with its two outward forms:
// a JSON object for the front end and one line of text for the agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velquin {

enum class ErrorKind : std::uint8_t {
  NO_API_KEY,
  KEY_REJECTED,
  ROUTE_GONE,
  NOT_FOUND,
  PAUSED,
  QUOTA_EXCEEDED,
  RATE_LIMITED,
  OFFLINE,
  TIMEOUT,
  BUSY,
  USER_DENIED,
  USER_CANCELLED,
  GUI_SHUTTING_DOWN,
  NOT_ALLOWED,
  AUTH_EXPIRED,
  INTERNAL,
};

// The value's upper snake case name, as written to JSON.
std::string_view error_kind_name(ErrorKind kind);

// True exactly for RATE_LIMITED, OFFLINE, TIMEOUT and BUSY.
bool is_retryable(ErrorKind kind);

struct McpError {
  ErrorKind kind = ErrorKind::INTERNAL;
  std::optional<std::uint16_t> http_status;
  bool retryable = false;
  std::string message;
  std::optional<std::string> hint;

  bool operator==(const McpError&) const = default;
};

// No status, no hint, `retryable` from the kind.
McpError new_mcp_error(ErrorKind kind, std::string message);

// Replaces any previous hint.
McpError with_hint(McpError error, std::string hint);

// {"kind","http_status","retryable","message","hint"} in this order; an absent status or hint is left out.
nlohmann::ordered_json mcp_error_json(const McpError& error);
void to_json(nlohmann::ordered_json& json, const McpError& error);

// "{message} ({hint})"; a record without a hint gives "{message} ()".
std::string mcp_error_text(const McpError& error);

}  // namespace velquin
