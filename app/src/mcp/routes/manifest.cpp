#include "mcp/routes/manifest.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <set>

#include "common/settings.hpp"
#include "common/utf8.hpp"
#include "mcp/protocol/identity.hpp"
#include "mcp/routes/documents.hpp"
#include "mcp/routes/probes.hpp"

namespace velquin::mcp {
namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view manifest_broken = "routes.json is generated and must parse";

constexpr std::string_view not_plain_hint =
    "Write the path from its leading / with no . or .. segments, no \\, and no ? or # (pass query "
    "parameters separately). No request was made.";
constexpr std::string_view unknown_route_hint =
    "Use tessara_find_routes to see what is available. No request was made.";
constexpr std::string_view not_sent_message = "That path would not be sent as written, so it was not sent.";
constexpr std::string_view not_sent_hint =
    "Use a path exactly as tessara_find_routes lists it. No request was made.";

McpError refusal(std::string message, std::string hint) {
  return with_hint(new_mcp_error(ErrorKind::NOT_ALLOWED, std::move(message)), std::move(hint));
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string_view> split_segments(std::string_view text, char separator = '/') {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    const auto slash = text.find(separator, start);
    if (slash == std::string_view::npos) {
      segments.push_back(text.substr(start));
      return segments;
    }
    segments.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

bool is_wildcard(std::string_view segment) {
  return segment.size() >= 4 && segment.front() == '{' && segment.ends_with("...}");
}

bool is_placeholder(std::string_view segment) {
  return !segment.empty() && segment.front() == '{' && segment.back() == '}' && !is_wildcard(segment);
}

// Next code point of valid UTF-8 at `i`; none for an ill-formed sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) return std::nullopt;
  if (!utf8::is_valid(text.substr(i, length))) return std::nullopt;
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += length;
  return c;
}

bool is_dot_segment(std::string_view segment) {
  std::string folded = ascii_lower(segment);
  for (std::size_t at = folded.find("%2e"); at != std::string::npos; at = folded.find("%2e", at + 1))
    folded.replace(at, 3, ".");
  return folded == "." || folded == "..";
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// --- reading the document ---

std::expected<Route, std::string> read_route(const json& value, std::size_t index) {
  const std::string where = "routes[" + std::to_string(index) + "]";
  if (!value.is_object()) return std::unexpected(where + " is not an object");
  Route route;
  auto path = required_text(value, "path", where);
  if (!path) return std::unexpected(path.error());
  route.path = std::move(*path);
  auto capability = required_text(value, "capability", where);
  if (!capability) return std::unexpected(capability.error());
  route.capability = std::move(*capability);

  const auto methods = value.find("methods");
  if (methods == value.end()) return std::unexpected(where + ": missing field `methods`");
  if (!methods->is_array()) return std::unexpected(where + ": `methods` is not a list");
  for (const auto& method : *methods) {
    if (!method.is_string()) return std::unexpected(where + ": a method is not a text");
    route.methods.push_back(method.get<std::string>());
  }

  const auto effects = value.find("effects");
  if (effects == value.end()) return std::unexpected(where + ": missing field `effects`");
  if (!effects->is_object()) return std::unexpected(where + ": `effects` is not an object");
  for (const auto& [method, effect] : effects->items()) {
    if (!effect.is_string()) return std::unexpected(where + ": an effect is not a text");
    route.effects.emplace_back(method, effect.get<std::string>());
  }
  return route;
}

}  // namespace

RouteEffect route_effect_from_text(std::string_view text) {
  if (text == "read") return RouteEffect::read;
  if (text == "read_but_grants") return RouteEffect::read_but_grants;
  return RouteEffect::write;
}

std::string_view route_effect_name(RouteEffect effect) {
  switch (effect) {
    case RouteEffect::read:
      return "read";
    case RouteEffect::read_but_grants:
      return "read_but_grants";
    case RouteEffect::write:
      break;
  }
  return "write";
}

std::expected<Catalogue, std::string> parse_route_manifest(std::string_view text) {
  const auto document = parse_document_json(text);
  if (!document) return std::unexpected(document.error());
  const auto routes = required_list(*document, "routes");
  if (!routes) return std::unexpected(routes.error());
  Catalogue catalogue;
  auto sha = required_text(*document, "webapp_sha", "document");
  if (!sha) return std::unexpected(sha.error());
  catalogue.webapp_sha = std::move(*sha);
  for (std::size_t i = 0; i < (*routes)->size(); ++i) {
    auto route = read_route((**routes)[i], i);
    if (!route) return std::unexpected(route.error());
    catalogue.routes.push_back(std::move(*route));
  }
  return catalogue;
}

const Catalogue& load_route_manifest() {
  static const Catalogue catalogue = [] {
    auto parsed = parse_route_manifest(routes_document_text());
    if (!parsed) stop_on_broken_document(manifest_broken, parsed.error());
    return std::move(*parsed);
  }();
  return catalogue;
}

bool is_plain_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (std::size_t i = 0; i < path.size();) {
    const auto c = next_code_point(path, i);
    if (!c) return false;
    if (*c == '#' || *c == '?' || *c == '\\') return false;
    if (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F) || utf8::is_white_space(*c)) return false;
  }
  for (const auto segment : split_segments(path))
    if (is_dot_segment(segment)) return false;
  return true;
}

bool template_matches(std::string_view route_template, std::string_view path) {
  const auto wanted = split_segments(route_template);
  const auto given = split_segments(path);
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (is_wildcard(wanted[i])) return i < given.size();
    if (i >= given.size()) return false;
    if (is_placeholder(wanted[i])) {
      if (given[i].empty()) return false;
    } else if (wanted[i] != given[i]) {
      return false;
    }
  }
  return given.size() == wanted.size();
}

std::expected<RouteEffect, McpError> classify_request_in(const std::vector<Route>& routes,
                                                         std::string_view method, std::string_view path) {
  const std::string upper = ascii_upper(method);
  if (!is_plain_path(path))
    return std::unexpected(refusal(std::string(path) + " is not a plain path.", std::string(not_plain_hint)));
  const auto route = std::ranges::find_if(routes, [&](const Route& r) { return template_matches(r.path, path); });
  if (route == routes.end())
    return std::unexpected(
        refusal(std::string(path) + " is not a route this uploader knows.", std::string(unknown_route_hint)));
  const auto effect =
      std::ranges::find_if(route->effects, [&](const auto& entry) { return entry.first == upper; });
  if (effect == route->effects.end())
    return std::unexpected(refusal(upper + " is not allowed on " + std::string(path) + ".",
                                   "That route accepts " + join(route->methods, ", ") + ". No request was made."));
  return route_effect_from_text(effect->second);
}

std::expected<RouteEffect, McpError> classify_request(std::string_view method, std::string_view path) {
  return classify_request_in(load_route_manifest().routes, method, path);
}

std::expected<RouteEffect, McpError> refuse_write_effect(std::string_view method, std::string_view path,
                                                         RouteEffect effect) {
  if (effect != RouteEffect::write) return effect;
  return std::unexpected(
      refusal(ascii_upper(method) + " " + std::string(path) + " would change Tessara, and this version can only read.",
              "No request was made. Ask the user to do this in the Tessara web app (" + webapp_root_text() + ")."));
}

ToolClass tool_class_for_effect(RouteEffect effect) {
  return effect == RouteEffect::read ? ToolClass::read : ToolClass::always_confirm;
}

PassthroughTarget passthrough_target(const nlohmann::json& arguments) {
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

std::expected<ToolClass, McpError> classify_passthrough(const nlohmann::json& arguments) {
  const auto target = passthrough_target(arguments);
  const auto effect = gate_passthrough(target.method, target.path);
  if (!effect) return std::unexpected(effect.error());
  return tool_class_for_effect(*effect);
}

// --- the URL round trip ---
//
// A WHATWG URL parser rewrites what it does not keep as written: it lower-cases the scheme and the
// host, drops a default port, removes dot segments, turns "\" into "/", percent-encodes the bytes of
// its encode sets and non-ASCII text, maps hosts through IDNA and writes IPv4 and IPv6 hosts in
// their canonical form. A URL reads back unchanged exactly when none of these applies, which is
// what is checked here, part by part.

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Bytes that the userinfo encode set would escape (all of them also outside the C0/space range).
bool escaped_in_userinfo(char c) { return std::string_view("\"#<>?`{}/:;=@[\\]^|").find(c) != std::string_view::npos; }
bool escaped_in_path(char c) { return std::string_view("\"#<>?`{}").find(c) != std::string_view::npos; }
bool escaped_in_query(char c) { return std::string_view("\"#<>'").find(c) != std::string_view::npos; }
bool escaped_in_fragment(char c) { return std::string_view("\"<>`").find(c) != std::string_view::npos; }
// Code points that make a host fail to parse, or that host parsing rewrites (percent, upper case).
bool unusable_in_domain(char c) {
  return std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos || (c >= 'A' && c <= 'Z');
}

bool userinfo_reads_back(std::string_view userinfo) {
  const auto colon = userinfo.find(':');
  const auto username = userinfo.substr(0, colon);
  const auto password = colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
  // An empty password loses its ":" and empty credentials lose their "@".
  if (colon != std::string_view::npos && password.empty()) return false;
  if (username.empty() && password.empty()) return false;
  return std::ranges::none_of(username, escaped_in_userinfo) && std::ranges::none_of(password, escaped_in_userinfo);
}

// The WHATWG form of an IPv6 address: lower-case hexadecimal pieces without leading zeros, the first
// longest run of two or more zero pieces written "::".
std::optional<std::string> canonical_ipv6(std::string_view address) {
  std::array<unsigned char, 16> bytes{};
  const std::string text(address);
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && pieces[end] == 0) ++end;
    if (end - i > best_length) best_start = i, best_length = end - i;
    i = end;
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    char piece[8];
    std::snprintf(piece, sizeof piece, "%x", pieces[i]);
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

// True when the host's last label is a number, which makes a WHATWG parser read the host as IPv4.
bool ends_in_number(std::string_view host) {
  auto labels = split_segments(host, '.');
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  const auto last = labels.back();
  if (!last.empty() && std::ranges::all_of(last, is_ascii_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::ranges::all_of(last.substr(2), is_ascii_hex);
}

bool is_canonical_ipv4(std::string_view host) {
  const auto parts = split_segments(host, '.');
  if (parts.size() != 4) return false;
  for (const auto part : parts) {
    if (part.empty() || part.size() > 3 || !std::ranges::all_of(part, is_ascii_digit)) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    if (std::stoi(std::string(part)) > 255) return false;
  }
  return true;
}

bool domain_reads_back(std::string_view host) {
  if (host.empty() || std::ranges::any_of(host, unusable_in_domain)) return false;
  // Punycode labels are validated and may be rewritten by IDNA; none of Tessara's hosts has one.
  for (const auto label : split_segments(host, '.'))
    if (ascii_lower(label.substr(0, 4)) == "xn--") return false;
  if (ends_in_number(host)) return is_canonical_ipv4(host);
  return true;
}

std::optional<CheckedUrl> parse_exactly(std::string_view url) {
  // Controls and blanks are stripped or escaped, and non-ASCII text escaped or mapped, everywhere.
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) return std::nullopt;
  }
  CheckedUrl parsed;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  parsed.scheme = std::string(url.substr(0, colon));
  if (parsed.scheme != "http" && parsed.scheme != "https") return std::nullopt;
  auto rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);

  const auto authority_end = std::min(rest.find_first_of("/?#\\"), rest.size());
  auto authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (!userinfo_reads_back(authority.substr(0, at))) return std::nullopt;
    authority.remove_prefix(at + 1);
  }

  std::string_view port_text;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto canonical = canonical_ipv6(authority.substr(1, close - 1));
    if (!canonical || *canonical != authority.substr(1, close - 1)) return std::nullopt;
    parsed.host = std::string(authority.substr(0, close + 1));
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    const auto port_colon = authority.find(':');
    const auto host = authority.substr(0, port_colon);
    if (!domain_reads_back(host)) return std::nullopt;
    parsed.host = std::string(host);
    if (port_colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(port_colon + 1);
    }
  }
  if (has_port) {
    // An empty port, a leading zero or the scheme's default port is not written back.
    if (port_text.empty() || port_text.size() > 5 || !std::ranges::all_of(port_text, is_ascii_digit) ||
        (port_text.size() > 1 && port_text[0] == '0'))
      return std::nullopt;
    const unsigned port = static_cast<unsigned>(std::stoul(std::string(port_text)));
    if (port > 65535) return std::nullopt;
    if ((parsed.scheme == "http" && port == 80) || (parsed.scheme == "https" && port == 443)) return std::nullopt;
    parsed.port = static_cast<std::uint16_t>(port);
  }

  // A special URL's path always begins with "/": an empty one is written back as "/".
  const auto path_end = std::min(rest.find_first_of("?#"), rest.size());
  const auto path = rest.substr(0, path_end);
  rest.remove_prefix(path_end);
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (path.find('\\') != std::string_view::npos || std::ranges::any_of(path, escaped_in_path)) return std::nullopt;
  for (const auto segment : split_segments(path))
    if (is_dot_segment(segment)) return std::nullopt;
  parsed.path = std::string(path);

  if (rest.starts_with('?')) {
    const auto query_end = std::min(rest.find('#'), rest.size());
    const auto query = rest.substr(1, query_end - 1);
    if (std::ranges::any_of(query, escaped_in_query)) return std::nullopt;
    parsed.query = std::string(query);
    rest.remove_prefix(query_end);
  }
  if (rest.starts_with('#')) {
    const auto fragment = rest.substr(1);
    if (std::ranges::any_of(fragment, escaped_in_fragment)) return std::nullopt;
    parsed.fragment = std::string(fragment);
  }
  parsed.text = std::string(url);
  return parsed;
}

}  // namespace

std::expected<CheckedUrl, McpError> check_url_round_trip(std::string_view url) {
  if (auto parsed = parse_exactly(url)) return std::move(*parsed);
  return std::unexpected(refusal(std::string(not_sent_message), std::string(not_sent_hint)));
}

// --- the route search ---

std::vector<RouteInfo> find_routes(std::string_view query, std::size_t limit) {
  const std::string valid = utf8::is_valid(query) ? std::string(query) : utf8::lossy(query);
  const std::string wanted = ascii_lower(utf8::trim_white_space(valid));
  std::set<std::string_view> probed;
  for (const auto& probe : load_fingerprints().probes) probed.insert(probe.path);

  std::vector<RouteInfo> found;
  for (const auto& route : load_route_manifest().routes) {
    if (found.size() >= limit) break;
    const bool keep = wanted.empty() || ascii_lower(route.path).find(wanted) != std::string::npos ||
                      ascii_lower(route.capability).find(wanted) != std::string::npos;
    if (keep) found.push_back({route.path, route.methods, route.capability, probed.contains(route.path)});
  }
  return found;
}

void to_json(nlohmann::json& json, const RouteInfo& info) {
  json = nlohmann::json::object();
  json["path"] = info.path;
  json["methods"] = info.methods;
  json["capability"] = info.capability;
  json["verified"] = info.verified;
}

nlohmann::json route_infos_json(const std::vector<RouteInfo>& infos) {
  auto array = nlohmann::json::array();
  for (const auto& info : infos) array.push_back(info);
  return array;
}

}  // namespace velquin::mcp
