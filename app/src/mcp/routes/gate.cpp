/*
 * Decides whether a method and path may be sent on, and how much consent the call needs. A path is
 * first checked for plainness, then matched against the route templates in manifest order, and the
 * method's effect on the first match is looked up. Writes are then refused, and the remaining
 * effects become a tool class. Every refusal is an McpError with a hint, and the first one ends
 * the chain.
 */
#include "mcp/routes/gate.hpp"

#include <algorithm>
#include <optional>

#include "common/utf8.hpp"
#include "mcp/protocol/identity.hpp"
#include "mcp/routes/path_text.hpp"

namespace velquin::mcp {
namespace {

constexpr std::string_view not_plain_hint =
    "Write the path from its leading / with no . or .. segments, no \\, and no ? or # (pass query "
    "parameters separately). No request was made.";
constexpr std::string_view unknown_route_hint =
    "Use tessara_find_routes to see what is available. No request was made.";

// The size test also protects front() from an empty segment, which split_segments does produce.
bool is_wildcard(std::string_view segment) {
  return segment.size() >= 4 && segment.front() == '{' && segment.ends_with("...}");
}

// A wildcard ends in a brace too, so it has to be excluded here.
bool is_placeholder(std::string_view segment) {
  return !segment.empty() && segment.front() == '{' && segment.back() == '}' && !is_wildcard(segment);
}

// Next code point of valid UTF-8 at `i`; none for an ill-formed sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so two bytes. A stray
  // continuation byte gives 0 and is rejected.
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) return std::nullopt;
  if (!utf8::is_valid(text.substr(i, length))) return std::nullopt;
  // The mask drops the length bits, and each further byte adds six. For C3 A9: 0xC3 & 0x1F is 3,
  // then (3 << 6) | 0x29 is 0xE9.
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += length;
  return c;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace

bool is_plain_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (std::size_t i = 0; i < path.size();) {
    const auto c = next_code_point(path, i);
    if (!c) return false;
    if (*c == '#' || *c == '?' || *c == '\\') return false;
    if (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F) || utf8::is_white_space(*c)) return false;
  }
  // A placeholder accepts any non-empty segment, so without this check "/jobs/.." would match
  // "/jobs/{id}".
  for (const auto segment : split_segments(path))
    if (is_dot_segment(segment)) return false;
  return true;
}

// Compares segment by segment, with case significant. The leading "/" gives both sides an empty
// first segment, and these match as literals.
bool template_matches(std::string_view route_template, std::string_view path) {
  const auto wanted = split_segments(route_template);
  const auto given = split_segments(path);
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    // A wildcard needs at least one segment, which may be empty: "/files/{rest...}" matches
    // "/files/a/b" and "/files/" but not "/files". Template segments after it are not looked at.
    if (is_wildcard(wanted[i])) return i < given.size();
    if (i >= given.size()) return false;
    if (is_placeholder(wanted[i])) {
      if (given[i].empty()) return false;
    } else if (wanted[i] != given[i]) {
      return false;
    }
  }
  // The loop only covers the template's length, so a longer path is turned down here.
  return given.size() == wanted.size();
}

std::expected<RouteEffect, McpError> classify_request_in(const std::vector<Route>& routes,
                                                         std::string_view method, std::string_view path) {
  const std::string upper = ascii_upper(method);
  if (!is_plain_path(path))
    return std::unexpected(route_refusal(std::string(path) + " is not a plain path.", std::string(not_plain_hint)));
  // The first match is final: a later template that also fits is not tried, even if it allows the
  // method. The order of the routes therefore matters.
  const auto route = std::ranges::find_if(routes, [&](const Route& r) { return template_matches(r.path, path); });
  if (route == routes.end())
    return std::unexpected(
        route_refusal(std::string(path) + " is not a route this uploader knows.", std::string(unknown_route_hint)));
  // Permission comes from `effects`, compared exactly with the upper-cased method; `methods` only
  // feeds the refusal text below.
  const auto effect =
      std::ranges::find_if(route->effects, [&](const auto& entry) { return entry.first == upper; });
  if (effect == route->effects.end())
    return std::unexpected(route_refusal(upper + " is not allowed on " + std::string(path) + ".",
                                   "That route accepts " + join(route->methods, ", ") + ". No request was made."));
  return route_effect_from_text(effect->second);
}

std::expected<RouteEffect, McpError> classify_request(std::string_view method, std::string_view path) {
  return classify_request_in(load_route_manifest().routes, method, path);
}

std::expected<RouteEffect, McpError> refuse_write_effect(std::string_view method, std::string_view path,
                                                         RouteEffect effect) {
  // Only `write` stops here. `read_but_grants` passes and is held for a person by the class it is
  // given later.
  if (effect != RouteEffect::write) return effect;
  return std::unexpected(
      route_refusal(ascii_upper(method) + " " + std::string(path) + " would change Tessara, and this version can only read.",
              "No request was made. Ask the user to do this in the Tessara web app (" + webapp_root_text() + ")."));
}

ToolClass tool_class_for_effect(RouteEffect effect) {
  return effect == RouteEffect::read ? ToolClass::read : ToolClass::always_confirm;
}

PassthroughTarget passthrough_target(const nlohmann::json& arguments) {
  // These defaults are safe to classify: an empty path is not plain, so a call without a usable
  // path is refused by the gate.
  PassthroughTarget target{"GET", ""};
  if (!arguments.is_object()) return target;
  if (const auto method = arguments.find("method"); method != arguments.end() && method->is_string())
    target.method = method->get<std::string>();
  if (const auto path = arguments.find("path"); path != arguments.end() && path->is_string())
    target.path = path->get<std::string>();
  return target;
}

std::expected<RouteEffect, McpError> gate_passthrough(std::string_view method, std::string_view path) {
  const auto effect = classify_request(method, path);
  if (!effect) return effect;
  return refuse_write_effect(method, path, *effect);
}

// The tool class exists only for a target that passed the gate; a refusal is handed back as it
// came, before any class is chosen.
std::expected<ToolClass, McpError> classify_passthrough(const nlohmann::json& arguments) {
  const auto target = passthrough_target(arguments);
  const auto effect = gate_passthrough(target.method, target.path);
  if (!effect) return std::unexpected(effect.error());
  return tool_class_for_effect(*effect);
}

}  // namespace velquin::mcp
