#include "mcp/documents.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

namespace velquin::mcp {

std::expected<nlohmann::ordered_json, std::string> parse_document_json(std::string_view text) {
  using json = nlohmann::ordered_json;
  // The parsed value keeps one member per key, so a repeated key must be caught while parsing.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> repeated;
  json value;
  try {
    value = json::parse(text, [&](int, json::parse_event_t event, json& parsed) {
      switch (event) {
        case json::parse_event_t::object_start:
          open_objects.emplace_back();
          break;
        case json::parse_event_t::object_end:
          if (!open_objects.empty()) open_objects.pop_back();
          break;
        case json::parse_event_t::key:
          if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
              !repeated)
            repeated = parsed.get<std::string>();
          break;
        default:
          break;
      }
      return true;
    });
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (repeated) return std::unexpected("duplicate field `" + *repeated + "`");
  return value;
}

void stop_on_broken_document(std::string_view message, std::string_view cause) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
               static_cast<int>(cause.size()), cause.data());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace velquin::mcp
