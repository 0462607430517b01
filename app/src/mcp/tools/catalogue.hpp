// The tool list the local MCP server offers: the tools of the tool table with their input schemas,
// and the one rule that changes the list: `tessara_whoami` is withdrawn while the latest preflight
// finds that the "orientation" capability no longer answers as expected.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/state/state.hpp"
#include "mcp/tools/tool_table.hpp"

namespace velquin::mcp {

struct Tool {
  std::string name;
  std::string description;
  nlohmann::json input_schema;  // members in ascending byte order of key
};

// {"type":"object","properties":{}}.
nlohmann::json empty_object_schema();

// True when the summary withdraws the tools that need the "orientation" capability
// (`tessara_whoami`): core failed, or "orientation" degraded.
bool whoami_withdrawn(const std::optional<PreflightSummary>& summary);

// Whether the summary withdraws that tool.
bool tool_withdrawn(const AgentTool& tool, const std::optional<PreflightSummary>& summary);

// The catalogue for a preflight summary (none before the first preflight).
std::vector<Tool> tool_catalogue(const std::optional<PreflightSummary>& summary);

// The current catalogue: copies the latest summary under the agent lock, builds after releasing it.
std::vector<Tool> list_agent_tools(McpState& state);

// Whether the current catalogue holds a tool of that name (same bytes), by the same rule.
bool agent_tool_listed(McpState& state, std::string_view name);

// {"tools":[{"name","description","inputSchema"}...]}.
nlohmann::ordered_json tools_list_result(const std::vector<Tool>& tools);

}  // namespace velquin::mcp
