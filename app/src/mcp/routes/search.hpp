// The route search behind `tessara_find_routes`: the manifest's routes by path or capability, each
// marked when a response-shape probe covers it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velquin::mcp {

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
