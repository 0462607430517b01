/*
 * Gives access to the embedded JSON documents and reads them more strictly than the JSON library
 * does alone. The parser returns failures as text, and the field helpers add where a member was
 * missing or of the wrong type, so callers can pass the description on unchanged. For embedded
 * documents the caller ends in stop_on_broken_document, which does not return.
 */
#include "mcp/routes/documents.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

#include "json/read.hpp"

namespace velquin::mcp {
namespace {

std::string_view document_text(std::string_view name) {
  for (const auto& document : agent_documents())
    if (document.name == name) return document.text;
  return {};  // reads as no JSON at all, which stops the program at its first use
}

}  // namespace

std::string_view routes_document_text() { return document_text("routes.json"); }
std::string_view fingerprints_document_text() { return document_text("fingerprints.json"); }

std::expected<nlohmann::ordered_json, std::string> parse_document_json(std::string_view text) {
  using json = nlohmann::ordered_json;
  // The parsed value keeps one member per key, so a repeated key must be caught while parsing.
  std::vector<std::set<std::string>> open_objects;
  // Keeps the first repeated key only; parsing goes on after it, so a syntax error further on is
  // reported instead.
  std::optional<std::string> repeated;
  json value;
  try {
    value = json_read::parse<json>(text, [&](int, json::parse_event_t event, json& parsed) {
      switch (event) {
        case json::parse_event_t::object_start:
          // Each open object has its own key set, so {"a":{"a":1}} passes while {"a":1,"a":2}
          // fails.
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
      // Returning true keeps the element; false would make the library discard it from the result.
      return true;
    });
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (repeated) return std::unexpected("duplicate field `" + *repeated + "`");
  return value;
}

std::expected<std::string, std::string> required_text(const nlohmann::ordered_json& object, std::string_view key,
                                                      std::string_view where) {
  const auto found = object.find(key);
  if (found == object.end()) return std::unexpected(std::string(where) + ": missing field `" + std::string(key) + "`");
  if (!found->is_string()) return std::unexpected(std::string(where) + ": `" + std::string(key) + "` is not a text");
  return found->get<std::string>();
}

// The returned pointer points into `document`, which must stay alive and unchanged while the list
// is used.
std::expected<const nlohmann::ordered_json*, std::string> required_list(const nlohmann::ordered_json& document,
                                                                        std::string_view key) {
  if (!document.is_object()) return std::unexpected("the document is not an object");
  const auto found = document.find(key);
  if (found == document.end()) return std::unexpected("document: missing field `" + std::string(key) + "`");
  if (!found->is_array()) return std::unexpected("document: `" + std::string(key) + "` is not a list");
  return &*found;
}

void stop_on_broken_document(std::string_view message, std::string_view cause) {
  // The views need not end in a null byte, so their lengths are passed along.
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
               static_cast<int>(cause.size()), cause.data());
  std::fflush(stderr);
  // _Exit runs no destructors or exit handlers and need not flush streams, hence the explicit
  // flush before it.
  std::_Exit(101);
}

}  // namespace velquin::mcp
