/*
 * Maps a tool name to a fixed path and method, fills the id into the path, and refuses projects
 * beyond the key's own facility or laboratory. The two checks belong to different moments:
 * check_project_id works on the id alone, before a request, while check_project_laboratory needs
 * the code from Tessara's answer, since an id names only a facility. Refusals share one kind and
 * hint through not_allowed. Nothing here sends a request or keeps state.
 */
#include "mcp/tools/key_routes.hpp"

#include <array>
#include <vector>

#include "api/api_client.hpp"

namespace velquin::mcp {
namespace {

constexpr std::array<KeyRoute, 8> kKeyRoutes = {{
    {"tessara_get_lab_status", "/lab/status", RouteMethod::get},
    {"tessara_get_active_project", "/lab/upload-location", RouteMethod::get},
    {"tessara_set_active_project", "/lab/upload-location", RouteMethod::write1},
    {"tessara_pause_upload", "/lab/upload-location/pause", RouteMethod::write2},
    {"tessara_get_project", "/projects/{id}", RouteMethod::get},
    {"tessara_create_project", "/projects", RouteMethod::write1},
    {"tessara_update_project", "/projects/{id}", RouteMethod::write2},
    {"tessara_trigger_job", "/job/trigger/{id}", RouteMethod::write1},
}};

constexpr std::string_view kOwnLaboratoryHint =
    "The uploader only acts on projects in its own laboratory. This is a limit of the app, not a permission "
    "problem in Tessara.";

// Folds A to Z only, independent of locale; other bytes must match exactly. "qmeu" equals "QMEU".
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

McpError not_allowed(std::string message) {
  return McpError{ErrorKind::NOT_ALLOWED, std::nullopt, false, std::move(message), std::string(kOwnLaboratoryHint)};
}

}  // namespace

std::optional<KeyRoute> key_route_for_tool(std::string_view tool) {
  for (const auto& route : kKeyRoutes) {
    if (route.tool == tool) return route;
  }
  return std::nullopt;
}

std::optional<FilledRoute> fill_route_id(std::string_view tool, std::optional<std::string_view> id) {
  const auto route = key_route_for_tool(tool);
  if (!route) return std::nullopt;
  std::string path(route->path);
  constexpr std::string_view placeholder = "{id}";
  // A path without the placeholder ignores the id, so tessara_get_lab_status yields /lab/status
  // whether or not one is given.
  if (path.find(placeholder) == std::string::npos) return FilledRoute{route->method, std::move(path)};
  if (!id || id->empty()) return std::nullopt;
  const std::string encoded = percent_encode_segment(*id);
  // The search resumes behind the inserted text, so the replacement is never scanned again and the
  // loop ends whatever the id contains.
  for (auto at = path.find(placeholder); at != std::string::npos; at = path.find(placeholder, at + encoded.size())) {
    path.replace(at, placeholder.size(), encoded);
  }
  return FilledRoute{route->method, std::move(path)};
}

std::expected<void, McpError> check_project_id(const Claims& claims, std::string_view id) {
  const std::string facility = claims.facility_code.value_or("");
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // An id without a colon still gives one part, and neighbouring colons give an empty one: "A::1"
  // splits into A, nothing and 1, and is refused below.
  for (;;) {
    const auto colon = id.find(':', start);
    parts.push_back(id.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Only the number of parts and their emptiness are tested; year and code are not checked for
  // digits.
  const bool well_formed = parts.size() == 3 && !parts[0].empty() && !parts[1].empty() && !parts[2].empty();
  if (!well_formed) {
    return std::unexpected(
        not_allowed("'" + std::string(id) + "' is not a project id. They look like " + facility + ":2026:00042."));
  }
  // A key without a facility code compares as empty text, which cannot equal the non-empty first
  // part, so the id is refused.
  if (!equal_ignoring_ascii_case(parts[0], facility)) {
    return std::unexpected(not_allowed("Project '" + std::string(id) + "' is outside this laboratory's facility (" +
                                       facility + "). Nothing was sent to Tessara."));
  }
  return {};
}

std::expected<void, McpError> check_project_laboratory(const Claims& claims, std::optional<std::string_view> code) {
  if (!code) {
    return std::unexpected(not_allowed(
        "Tessara did not say which laboratory that project belongs to, so it was not used. Nothing was changed."));
  }
  if (!equal_ignoring_ascii_case(*code, claims.laboratory_code.value_or(""))) {
    return std::unexpected(not_allowed("That project belongs to a different laboratory. Nothing was changed."));
  }
  return {};
}

}  // namespace velquin::mcp
