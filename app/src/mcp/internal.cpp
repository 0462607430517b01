#include "mcp/internal.hpp"

#include <algorithm>

#include "common/settings.hpp"

namespace velquin::mcp {

namespace {

using json = nlohmann::json;

McpError record(ErrorKind kind, std::optional<std::uint16_t> status, bool retryable, std::string message,
                std::optional<std::string> hint = std::nullopt) {
  return McpError{kind, status, retryable, std::move(message), std::move(hint)};
}

}  // namespace

InternalApi internal_api_for(fw::Runtime& runtime) {
  std::string root = webapp_root();
  while (!root.empty() && root.back() == '/') root.pop_back();
  InternalApi api;
  api.runtime = &runtime;
  api.base = root + std::string(kInternalApiPath);
  return api;
}

std::expected<json, McpError> call_internal_api_blocking(const InternalApi&, const std::string&, const QueryPairs&,
                                                         const std::string&) {
  return std::unexpected(record(ErrorKind::INTERNAL, std::nullopt, false,
                                "Tessara's internal API cannot be reached in this version."));
}

fw::Task<std::expected<json, McpError>> call_internal_api(const InternalApi& api, std::string path, QueryPairs query,
                                                         const SessionToken& token) {
  co_return call_internal_api_blocking(api, path, query, token.token);
}

std::optional<std::pair<std::string, std::string>> scalar_to_query_text(std::string_view name, const json& value) {
  if (value.is_boolean()) return std::pair{std::string(name), std::string(value.get<bool>() ? "true" : "false")};
  if (value.is_number()) return std::pair{std::string(name), value.dump()};
  if (value.is_string()) return std::pair{std::string(name), value.get<std::string>()};
  return std::nullopt;
}

QueryPairs query_pairs(const json* query) {
  QueryPairs pairs;
  if (query == nullptr || !query->is_object()) return pairs;
  // nlohmann::json keeps its members in ascending byte order of name.
  for (const auto& [name, value] : query->items()) {
    if (auto pair = scalar_to_query_text(name, value)) pairs.push_back(std::move(*pair));
  }
  return pairs;
}

std::string form_urlencode(const QueryPairs& pairs) {
  static constexpr char hex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view text) {
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                        c == '*' || c == '-' || c == '.' || c == '_';
      if (kept) {
        out.push_back(c);
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0x0F]);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    encode(out, name);
    out.push_back('=');
    encode(out, value);
  }
  return out;
}

McpError map_session_api_status(std::uint16_t status, std::string_view path) {
  if (status == 401 || status == 403) {
    return record(ErrorKind::AUTH_EXPIRED, status, false, "Tessara refused that request for this sign-in.",
                  "The session may have lapsed, or this account may not have access.");
  }
  if (status == 404 || status == 405) {
    return record(ErrorKind::ROUTE_GONE, status, false, "Tessara no longer has " + std::string(path) + ".",
                  "This uploader may be out of date.");
  }
  if (status == 429) return record(ErrorKind::RATE_LIMITED, status, true, "Tessara is rate-limiting this app.");
  if (status >= 500 && status <= 599) return record(ErrorKind::OFFLINE, status, true, "Tessara returned a server error.");
  return record(ErrorKind::INTERNAL, status, false, "Unexpected response from Tessara (" + std::to_string(status) + ").");
}

bool starts_with_guest(std::string_view text) {
  if (text.size() < 5) return false;
  constexpr std::string_view guest = "guest";
  return std::equal(guest.begin(), guest.end(), text.begin(), [](char g, char c) {
    return g == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  });
}

}  // namespace velquin::mcp
