// The tools the local MCP server offers, in catalogue order, with everything the rest of the
// server needs to know of each: what the agent is told, which body runs it, which credential it
// waits for, how a call to it is classified, and whether the preflight can withdraw it. The
// catalogue, the classification, the readiness report and the bodies all read this one table.
#pragma once

#include <span>
#include <string_view>

namespace velquin::mcp {

// Which body runs a tool.
enum class ToolBody : std::uint8_t { readiness, whoami, activity_summary, passthrough, route_search, key_route };

// The credential a tool waits for: none, the signed-in user's session, or the laboratory key.
enum class Credential : std::uint8_t { none, session, laboratory_key };

// How a call is classified: by the compiled-in classification table, by the route it asks for, or
// always as a read.
enum class ClassRule : std::uint8_t { table, by_route, always_read };

struct ToolParameter {
  std::string_view name;
  std::string_view type;  // JSON Schema type
  std::string_view description;
  bool required = false;
};

struct AgentTool {
  std::string_view name;
  std::string_view description;
  std::span<const ToolParameter> parameters;  // in the order "required" lists them
  ToolBody body;
  Credential credential;
  ClassRule class_rule;
  // Withdrawn while the latest preflight finds the core failed or "orientation" degraded.
  bool needs_orientation = false;
};

// Every tool, in catalogue order.
std::span<const AgentTool> agent_tools();

// The tool of that name (same bytes), or none.
const AgentTool* find_agent_tool(std::string_view name);

}  // namespace velquin::mcp
