// The route manifest compiled into the program and the gate in front of the passthrough tool: which
// internal-API routes an agent may reach, with which methods, and what each method does there. Also
// the last check on every URL before it is sent to Tessara, and the route search behind
// `tessara_find_routes`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/error.hpp"
#include "mcp/state/state.hpp"

namespace velquin::mcp {

// What one method does on one route. Any effect text other than "read" and "read_but_grants" is a
// write: an unknown text must never let a request through as a read.
enum class RouteEffect : std::uint8_t { read, write, read_but_grants };

RouteEffect route_effect_from_text(std::string_view text);
std::string_view route_effect_name(RouteEffect effect);

struct Route {
  std::string path;                                          // template, from its leading "/"
  std::vector<std::string> methods;                          // upper case, alphabetical
  std::string capability;                                    // e.g. "jobs", "files", "other"
  std::vector<std::pair<std::string, std::string>> effects;  // method → effect text, document order
  bool operator==(const Route&) const = default;
};

struct Catalogue {
  std::string webapp_sha;  // revision of the web app the manifest was generated from
  std::vector<Route> routes;
};

// The compiled-in routes.json, parsed on first use (concurrent first users wait for the one parse)
// and shared read-only afterwards. A document that does not parse stops the program with
// "routes.json is generated and must parse".
const Catalogue& load_route_manifest();

// The reader behind load_route_manifest: `webapp_sha` and `routes` are required, every other key is
// skipped; a repeated key or a value of the wrong JSON type fails with the reader's description.
std::expected<Catalogue, std::string> parse_route_manifest(std::string_view text);

// True when `path` is a plain path: begins with "/", holds no "#", "?", "\", control or Unicode
// white-space character, and no "." or ".." segment (also written with "%2e"). Invalid UTF-8 is
// not plain.
bool is_plain_path(std::string_view path);

// True when the template (segments: literal, "{placeholder}", "{rest...}" wildcard) matches the path.
bool template_matches(std::string_view route_template, std::string_view path);

// The effect of `method` (upper-cased in ASCII) on the first route of the manifest that matches
// `path`, or the refusal: not a plain path, no such route, or the method not allowed there.
std::expected<RouteEffect, McpError> classify_request(std::string_view method, std::string_view path);
// The same against another route list (tests).
std::expected<RouteEffect, McpError> classify_request_in(const std::vector<Route>& routes,
                                                         std::string_view method, std::string_view path);

// The effect unchanged for reads; the refusal for `write`, whose hint names the web app's root.
std::expected<RouteEffect, McpError> refuse_write_effect(std::string_view method, std::string_view path,
                                                         RouteEffect effect);

// The class a passed effect gives a `tessara_request` call: read → read, read_but_grants →
// always_confirm. A write never gets this far (refuse_write_effect); it maps to always_confirm so
// that a mistake could only ever ask a person, never run unasked.
ToolClass tool_class_for_effect(RouteEffect effect);

// The method and path of a `tessara_request` call: `method` when it is a JSON text, else "GET";
// `path` when it is a JSON text, else the empty text. `arguments` may be null.
struct PassthroughTarget {
  std::string method;
  std::string path;
};
PassthroughTarget passthrough_target(const nlohmann::json& arguments);

// classify_request then refuse_write_effect: what both the classifier and the tool body run.
std::expected<RouteEffect, McpError> gate_passthrough(std::string_view method, std::string_view path);

// The whole classification of a `tessara_request` call from its arguments: the target, the gate,
// and the class of the effect.
std::expected<ToolClass, McpError> classify_passthrough(const nlohmann::json& arguments);

// A URL that reads back exactly as written. `text` is what the request must be sent to, unchanged.
struct CheckedUrl {
  std::string text;
  std::string scheme;  // "http" or "https"
  std::string host;    // as written: lower-case name, dotted IPv4, or "[IPv6]"
  std::optional<std::uint16_t> port;
  std::string path;                   // from its leading "/"
  std::optional<std::string> query;   // after "?", when present
  std::optional<std::string> fragment;  // after "#", when present
};

// Parses `url` the way a WHATWG URL parser would and refuses it unless writing it out again gives
// the same bytes: nothing is percent-encoded, no dot segment removed, no host or port rewritten.
// Only http and https URLs are accepted: nothing else is ever sent to Tessara.
std::expected<CheckedUrl, McpError> check_url_round_trip(std::string_view url);

// One result of the route search.
struct RouteInfo {
  std::string path;
  std::vector<std::string> methods;
  std::string capability;
  bool verified = false;  // a response-shape probe exists for exactly this path
  bool operator==(const RouteInfo&) const = default;
};

// Routes whose path, or else capability, contains the query (trimmed of Unicode white space,
// lower-cased in ASCII; lower-cased path and capability), in manifest order, at most `limit`.
// An empty query keeps every route.
std::vector<RouteInfo> find_routes(std::string_view query, std::size_t limit);

// The search limit of `tessara_find_routes`.
inline constexpr std::size_t find_routes_limit = 40;

// The tool's answer entries: objects with the keys "capability", "methods", "path", "verified"
// (byte order, as every object of a tool answer).
void to_json(nlohmann::json& json, const RouteInfo& info);
nlohmann::json route_infos_json(const std::vector<RouteInfo>& infos);

}  // namespace velquin::mcp
