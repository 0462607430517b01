// Reads of the web app's internal API as the signed-in user: one GET of one path with the session
// token as bearer, the answer turned into a JSON value or an error record that tells the agent what
// went wrong. The internal API is not a published interface, so a path that would not reach Tessara
// exactly as written is refused before anything is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/runtime.hpp"
#include "records/error.hpp"
#include "mcp/session/signin.hpp"

namespace velquin::mcp {

inline constexpr std::string_view kInternalApiPath = "/sections/data/api";

// Query parameters in the order they are sent.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Where internal-API reads go, how long they may take, and what runs their blocking transfers.
struct InternalApi {
  fw::Runtime* runtime = nullptr;
  std::string base;  // the web app's root followed by kInternalApiPath
  std::chrono::milliseconds connect_timeout{10'000};
  // From the start of the connection until the whole body has been read.
  std::chrono::milliseconds total_timeout{25'000};
  // A test build's certificate of the fake web app on loopback, trusted besides the system's; a
  // release build has none.
  std::optional<std::string> extra_ca_file;
};

// 127.0.0.1, localhost or [::1]: the only hosts a test build trusts its fake's certificate for.
bool is_loopback_host(std::string_view host);

// The configured internal API: the web app's root of the build settings (a test build may point it
// at a fake), 10 s to connect, 25 s in all.
InternalApi internal_api_for(fw::Runtime& runtime);

// One GET of base + `path` with `query`, authorised by the token. The answer's JSON value (null for
// an empty body), or: OFFLINE when no client can be made or Tessara cannot be reached; NOT_ALLOWED
// when the URL would not be sent as written (nothing is sent); TIMEOUT when the answer did not come
// in time; ROUTE_GONE for a 2xx body that is not JSON; map_session_api_status for any other status.
// A body that could not be read in full is a failure (TIMEOUT or OFFLINE), never an empty answer.
// Redirects are followed over https only, at most 10, and never carry the token to another host or
// port. The token is awaited by reference: the caller keeps it until the call returns.
fw::Task<std::expected<nlohmann::json, McpError>> call_internal_api(const InternalApi& api, std::string path,
                                                                   QueryPairs query, const SessionToken& token);

// The same, blocking: what the coroutine runs on the blocking pool.
std::expected<nlohmann::json, McpError> call_internal_api_blocking(const InternalApi& api, const std::string& path,
                                                                   const QueryPairs& query, const std::string& token);

// The pair a member of `tessara_request`'s `query` gives: booleans as "true"/"false", numbers as
// their JSON text, strings as they are; null, arrays and objects give none.
std::optional<std::pair<std::string, std::string>> scalar_to_query_text(std::string_view name,
                                                                        const nlohmann::json& value);

// The pairs of a `query` object, names in ascending byte order; anything but an object (or none)
// gives none.
QueryPairs query_pairs(const nlohmann::json* query);

// application/x-www-form-urlencoded: "name=value" joined by "&"; a blank is "+", every byte but
// ASCII letters, digits and "*", "-", ".", "_" is "%XX".
std::string form_urlencode(const QueryPairs& pairs);

// The error of an internal-API answer whose status lies outside 200 to 299; `path` as the caller
// gave it. Always carries the status.
McpError map_session_api_status(std::uint16_t status, std::string_view path);

// True when the text, lower-cased in ASCII, is at least 5 bytes long and begins with "guest".
bool starts_with_guest(std::string_view text);

}  // namespace velquin::mcp
