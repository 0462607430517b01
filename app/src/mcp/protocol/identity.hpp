// What the local MCP server says about itself: its identity and capabilities, the protocol version
// it agrees on, the instructions for agents and the three ready-made prompts.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velquin::mcp {

inline constexpr std::string_view kServerName = "velquin-tessara";

// Known protocol versions, oldest first. Versions at or after the handshake limit have no
// `initialize`, so `initialize` never agrees on them.
inline constexpr std::array<std::string_view, 5> kKnownProtocolVersions = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};
inline constexpr std::string_view kDefaultProtocolVersion = "2025-11-25";
inline constexpr std::string_view kHandshakeLimit = "2026-07-28";

bool is_known_protocol_version(std::string_view version);

// The client's version when it is known and before the handshake limit, else the default.
std::string_view agree_protocol_version(std::string_view requested);

// The web app's root URL without a trailing slash, as the texts for agents and people name it.
std::string webapp_root_text();

// The six paragraphs of instructions, with the web app's root.
std::string server_instructions();

// {"protocolVersion","capabilities","serverInfo","instructions"} in this order.
nlohmann::ordered_json initialize_result(std::string_view requested_version);

// The answer to server discovery: the known versions with the same identity.
nlohmann::ordered_json discover_result();

// {"prompts":[...]} with every prompt in table order.
nlohmann::ordered_json prompts_list_result();

// Argument name to text: booleans, numbers and strings; null, arrays and objects are skipped.
std::map<std::string, std::string> prompt_arguments_to_text(const nlohmann::json* arguments);

// The prompt's text with the "Requested:" line when arguments were given; none for an unknown name.
std::optional<std::string> prompt_text(std::string_view name,
                                       const std::map<std::string, std::string>& arguments);

// The prompts/get result for a known name: one user message with the text.
std::optional<nlohmann::ordered_json> get_prompt(std::string_view name,
                                                 const std::map<std::string, std::string>& arguments);

}  // namespace velquin::mcp
