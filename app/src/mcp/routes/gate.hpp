// The gate in front of the passthrough tool: a request reaches Tessara only on a plain path that a
// route of the manifest matches, with a method allowed there, and only when that method reads.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/error.hpp"
#include "mcp/routes/manifest.hpp"
#include "mcp/state/state.hpp"

namespace velquin::mcp {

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

}  // namespace velquin::mcp
