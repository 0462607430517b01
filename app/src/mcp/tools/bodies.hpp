// The bodies of the agent tools: what each tool reads, with which credential, and the JSON value or
// error it gives back. The handler classifies, gates, confirms and records around them.
#pragma once

#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "records/error.hpp"
#include "mcp/tools/handler.hpp"

namespace velquin::mcp {

// The text argument `key` when the arguments are an object holding it as a JSON string.
std::optional<std::string> text_argument(const nlohmann::json& arguments, std::string_view key);

// Runs the body of a tool of the catalogue. Holds no lock while it waits.
boost::asio::awaitable<std::expected<nlohmann::json, McpError>> call_tool_body(const ServerContext& context,
                                                                                std::string_view name,
                                                                                const nlohmann::json& arguments);

// The laboratory-key route of `name` (blocking: the request is sent here).
std::expected<nlohmann::json, McpError> laboratory_key_route(AppState& state, std::string_view name,
                                                             const nlohmann::json& arguments);

}  // namespace velquin::mcp
