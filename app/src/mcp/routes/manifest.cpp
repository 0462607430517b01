/*
 * Turns the embedded route manifest into a typed catalogue that the whole process shares. Reading
 * is all or nothing: the first wrong or missing member fails the whole parse, with a description
 * that names its place. The shared catalogue is built once on first use, and there a failure ends
 * the process. Effects stay as text in the catalogue and become a RouteEffect only when one is
 * looked up.
 */
#include "mcp/routes/manifest.hpp"

#include <cstddef>

#include <nlohmann/json.hpp>

#include "mcp/routes/documents.hpp"

namespace velquin::mcp {
namespace {

// The documents keep their members in the order written, as the manifest's effects list them.
using json = nlohmann::ordered_json;

constexpr std::string_view manifest_broken = "routes.json is generated and must parse";

// `index` counts from 0 and serves only the description: a fourth route without a path gives
// "routes[3]: missing field `path`".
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
  // The ordered JSON type keeps the pairs in the order written. Repeated methods cannot occur,
  // since parse_document_json has already refused repeated keys.
  for (const auto& [method, effect] : effects->items()) {
    if (!effect.is_string()) return std::unexpected(where + ": an effect is not a text");
    // An unknown effect text is not an error here; route_effect_from_text later reads it as a
    // write.
    route.effects.emplace_back(method, effect.get<std::string>());
  }
  return route;
}

}  // namespace

RouteEffect route_effect_from_text(std::string_view text) {
  if (text == "read") return RouteEffect::read;
  if (text == "read_but_grants") return RouteEffect::read_but_grants;
  // The comparison is exact, so "Read" or an empty text also lands here, on the strictest effect.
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
  // Comes before the other member is read because it also checks that the document is an object.
  // The pointer it gives stays good as long as `document` does, to the end of this function.
  const auto routes = required_list(*document, "routes");
  if (!routes) return std::unexpected(routes.error());
  Catalogue catalogue;
  auto sha = required_text(*document, "webapp_sha", "document");
  if (!sha) return std::unexpected(sha.error());
  catalogue.webapp_sha = std::move(*sha);
  for (std::size_t i = 0; i < (*routes)->size(); ++i) {
    auto route = read_route((**routes)[i], i);
    // One bad route rejects the manifest, rather than leaving a catalogue that silently lacks it.
    if (!route) return std::unexpected(route.error());
    catalogue.routes.push_back(std::move(*route));
  }
  return catalogue;
}

const Catalogue& load_route_manifest() {
  // A function-local static is initialised once even with several threads calling, and it is
  // const, so readers need no lock afterwards.
  static const Catalogue catalogue = [] {
    auto parsed = parse_route_manifest(routes_document_text());
    // This call does not return, so `parsed` holds a value on the next line.
    if (!parsed) stop_on_broken_document(manifest_broken, parsed.error());
    return std::move(*parsed);
  }();
  return catalogue;
}

}  // namespace velquin::mcp
