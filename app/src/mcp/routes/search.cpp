/*
 * Finds routes by scanning the manifest and marks those whose path also occurs among the probes.
 * find_routes builds the results, and route_infos_json turns them into a JSON array through
 * to_json.
 */
#include "mcp/routes/search.hpp"

#include <set>

#include "common/utf8.hpp"
#include "mcp/routes/manifest.hpp"
#include "mcp/routes/path_text.hpp"
#include "mcp/routes/probes.hpp"

namespace velquin::mcp {

std::vector<RouteInfo> find_routes(std::string_view query, std::size_t limit) {
  const std::string valid = utf8::is_valid(query) ? std::string(query) : utf8::lossy(query);
  const std::string wanted = ascii_lower(utf8::trim_white_space(valid));
  // The views point into the probes held by load_fingerprints, which outlive this call.
  std::set<std::string_view> probed;
  for (const auto& probe : load_fingerprints().probes) probed.insert(probe.path);

  std::vector<RouteInfo> found;
  for (const auto& route : load_route_manifest().routes) {
    // Tested before a route is matched, so a limit of 0 gives no results.
    if (found.size() >= limit) break;
    const bool keep = wanted.empty() || ascii_lower(route.path).find(wanted) != std::string::npos ||
                      ascii_lower(route.capability).find(wanted) != std::string::npos;
    if (keep) found.push_back({route.path, route.methods, route.capability, probed.contains(route.path)});
  }
  return found;
}

// The JSON library finds this overload through the namespace of RouteInfo, so it must stay there
// for push_back(info) to compile.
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
