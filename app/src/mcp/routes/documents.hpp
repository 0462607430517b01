// The two documents compiled into the agent access server (routes.json, fingerprints.json) and the
// strict JSON reading both go through.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "context/documents.hpp"

namespace velquin {

// The JSON files of mcp/data, embedded by the build, in file-name order.
std::span<const EmbeddedDocument> agent_documents();

}  // namespace velquin

namespace velquin::mcp {

// The texts of routes.json and fingerprints.json.
std::string_view routes_document_text();
std::string_view fingerprints_document_text();

// One JSON value from the whole text, members in document order; a key repeated in any object
// fails, as does trailing text or a value nested deeper than the JSON reader's limit. Also reads
// the small records that come from outside (the sign-in page's answer, a token's claims).
std::expected<nlohmann::ordered_json, std::string> parse_document_json(std::string_view text);

// The text member `key` of `object`; `where` names the object in a failure's description.
std::expected<std::string, std::string> required_text(const nlohmann::ordered_json& object, std::string_view key,
                                                      std::string_view where);

// The list member `key` of a whole document, which must be an object.
std::expected<const nlohmann::ordered_json*, std::string> required_list(const nlohmann::ordered_json& document,
                                                                        std::string_view key);

// A compiled-in document that does not read is a broken build: one line on standard error, then the
// process ends as a panic does.
[[noreturn]] void stop_on_broken_document(std::string_view message, std::string_view cause);

}  // namespace velquin::mcp
