// The class of every tool call (a plain read, or a change that a person must allow) and the gate of
// the access mode the person chose.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "records/error.hpp"
#include "mcp/state/state.hpp"

namespace velquin::mcp {

// The compiled-in table of tool names and their classes, in the order it is searched.
std::span<const std::pair<std::string_view, ToolClass>> classification_table();

// `tessara_request` by the route it asks for; `tessara_find_routes` is a read; any other name by the
// table, a name no row carries being always_confirm. A refusal comes from the route gate.
std::expected<ToolClass, McpError> classify_tool_call(std::string_view tool, const nlohmann::json& arguments);

// The read-only refusal for a call that is not a read, or none. Reads `mode` under the agent lock.
std::optional<std::string> mode_gate(McpState& state, std::string_view tool, ToolClass tool_class);

}  // namespace velquin::mcp
