// The passthrough gate in front of Tessara's internal API: whatever method and path an agent sends,
// only a plain path that names a route of the manifest, with a method the route allows and that
// does not change anything, gets through; and a path that gets through stays the URL's path.
#include <string>

#include "common/utf8.hpp"
#include "fuzz_input.hpp"
#include "mcp/routes/gate.hpp"
#include "mcp/routes/search.hpp"
#include "mcp/routes/url_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velquin;
  using namespace velquin::mcp;
  // Both come from the call's JSON arguments, so they are UTF-8.
  const auto parts = fuzz::fields(fuzz::as_text(data, size), '\n', 2);
  const std::string_view method = parts[0];
  const std::string_view path = parts[1];
  if (!utf8::is_valid(method) || !utf8::is_valid(path)) return 0;

  const auto& routes = load_route_manifest().routes;
  const auto classified = classify_request(method, path);
  if (!classified) {
    fuzz::require(classified.error().kind == ErrorKind::NOT_ALLOWED, "a refusal is NOT_ALLOWED", path);
    fuzz::require(utf8::is_valid(classified.error().message), "the refusal is UTF-8 text", path);
  } else {
    fuzz::require(is_plain_path(path), "only a plain path passes", path);
    bool named = false;
    for (const auto& route : routes) named = named || template_matches(route.path, path);
    fuzz::require(named, "a path that passes names a route", path);
  }

  const auto gated = gate_passthrough(method, path);
  fuzz::require(gated.has_value() == (classified && *classified != RouteEffect::write), "the gate refuses writes",
                path);
  if (gated) {
    const std::string base = "https://cloud.velquin.com/sections/data/api";
    const auto url = check_url_round_trip(base + std::string(path));
    if (url) {
      fuzz::require(url->path == "/sections/data/api" + std::string(path), "the path stays the URL's path", path);
      fuzz::require(url->host == "cloud.velquin.com" && !url->query && !url->fragment, "nothing else changes", path);
    }
  }

  const auto found = find_routes(path, 5);
  fuzz::require(found.size() <= 5, "the search keeps its limit");
  return 0;
}
