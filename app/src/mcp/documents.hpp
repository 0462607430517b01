// The two documents compiled into the agent access server (routes.json, fingerprints.json) and the
// strict JSON reading both go through.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velquin::mcp {

// The texts of data/routes.json and data/fingerprints.json, embedded by the build.
std::string_view routes_document_text();
std::string_view fingerprints_document_text();

// One JSON value from the whole text, members in document order; a key repeated in any object
// fails, as does trailing text.
std::expected<nlohmann::ordered_json, std::string> parse_document_json(std::string_view text);

// A compiled-in document that does not read is a broken build: one line on standard error, then the
// process ends as a panic does.
[[noreturn]] void stop_on_broken_document(std::string_view message, std::string_view cause);

}  // namespace velquin::mcp
