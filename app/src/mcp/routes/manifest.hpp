// The route manifest compiled into the program: which internal-API routes an agent may reach, with
// which methods, and what each method does there.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

}  // namespace velquin::mcp
