#include "records/error.hpp"

#include <array>

namespace velquin {
namespace {
constexpr std::array<std::string_view, 16> kind_names = {
    "NO_API_KEY", "KEY_REJECTED",   "ROUTE_GONE",     "NOT_FOUND",         "PAUSED",      "QUOTA_EXCEEDED",
    "RATE_LIMITED", "OFFLINE",      "TIMEOUT",        "BUSY",              "USER_DENIED", "USER_CANCELLED",
    "GUI_SHUTTING_DOWN", "NOT_ALLOWED", "AUTH_EXPIRED", "INTERNAL",
};
}  // namespace

std::string_view error_kind_name(ErrorKind kind) {
  auto index = static_cast<std::size_t>(kind);
  return index < kind_names.size() ? kind_names[index] : "INTERNAL";
}

bool is_retryable(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::RATE_LIMITED:
    case ErrorKind::OFFLINE:
    case ErrorKind::TIMEOUT:
    case ErrorKind::BUSY:
      return true;
    default:
      return false;
  }
}

McpError new_mcp_error(ErrorKind kind, std::string message) {
  return McpError{.kind = kind, .http_status = std::nullopt, .retryable = is_retryable(kind),
                  .message = std::move(message), .hint = std::nullopt};
}

McpError with_hint(McpError error, std::string hint) {
  error.hint = std::move(hint);
  return error;
}

nlohmann::ordered_json mcp_error_json(const McpError& error) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["kind"] = error_kind_name(error.kind);
  if (error.http_status) json["http_status"] = *error.http_status;
  json["retryable"] = error.retryable;
  json["message"] = error.message;
  if (error.hint) json["hint"] = *error.hint;
  return json;
}

void to_json(nlohmann::ordered_json& json, const McpError& error) { json = mcp_error_json(error); }

std::string mcp_error_text(const McpError& error) {
  return error.message + " (" + error.hint.value_or("") + ")";
}

}  // namespace velquin
