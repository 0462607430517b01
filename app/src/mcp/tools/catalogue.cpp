/*
 * Derives the tool list that agents see from the static tool table and the latest preflight
 * summary. The full definitions are built once, and each listing picks from them, leaving out
 * tools that need orientation while the preflight says it is not working. Listing and the
 * single-name check share tool_withdrawn, so they agree for the same summary.
 */
#include "mcp/tools/catalogue.hpp"

#include <algorithm>

#include "mcp/tools/tool_table.hpp"

namespace velquin::mcp {
namespace {

using json = nlohmann::json;

json object_schema(json properties, std::optional<std::vector<std::string>> required = std::nullopt) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (required) schema["required"] = *required;
  return schema;
}

// Properties are sorted by name because json orders its keys, while required keeps the table's
// parameter order.
json input_schema(const AgentTool& tool) {
  json properties = json::object();
  std::vector<std::string> required;
  for (const auto& parameter : tool.parameters) {
    properties[std::string(parameter.name)] = {{"type", parameter.type}, {"description", parameter.description}};
    if (parameter.required) required.emplace_back(parameter.name);
  }
  // With no required parameter the "required" key is left out rather than written as an empty
  // array.
  if (required.empty()) return object_schema(std::move(properties));
  return object_schema(std::move(properties), std::move(required));
}

// Every catalogue is a selection of the tools of the table, built once.
const std::vector<Tool>& defined_tools() {
  // Initialised on first use, which C++ makes thread-safe. Entries keep the order of
  // agent_tools(), and tool_catalogue relies on that.
  static const std::vector<Tool> tools = [] {
    std::vector<Tool> built;
    for (const auto& tool : agent_tools())
      built.push_back(Tool{std::string(tool.name), std::string(tool.description), input_schema(tool)});
    return built;
  }();
  return tools;
}

// Returns a copy, so callers work on it after the lock is released.
std::optional<PreflightSummary> latest_preflight(McpState& state) {
  auto guard = lock_agent_state(state);
  return guard->status.preflight;
}

}  // namespace

json empty_object_schema() { return object_schema(json::object()); }

// No preflight yet means nothing is withdrawn.
bool whoami_withdrawn(const std::optional<PreflightSummary>& summary) {
  if (!summary) return false;
  if (summary->core_failed) return true;
  return std::find(summary->degraded.begin(), summary->degraded.end(), "orientation") != summary->degraded.end();
}

bool tool_withdrawn(const AgentTool& tool, const std::optional<PreflightSummary>& summary) {
  return tool.needs_orientation && whoami_withdrawn(summary);
}

std::vector<Tool> tool_catalogue(const std::optional<PreflightSummary>& summary) {
  std::vector<Tool> tools;
  const auto table = agent_tools();
  for (std::size_t i = 0; i < table.size(); ++i) {
    // The same index addresses the table and the built definitions.
    if (!tool_withdrawn(table[i], summary)) tools.push_back(defined_tools()[i]);
  }
  return tools;
}

bool agent_tool_listed(McpState& state, std::string_view name) {
  const AgentTool* tool = find_agent_tool(name);
  if (!tool) return false;
  // Tools that do not need orientation are answered without taking the agent lock.
  return !tool->needs_orientation || !tool_withdrawn(*tool, latest_preflight(state));
}

std::vector<Tool> list_agent_tools(McpState& state) { return tool_catalogue(latest_preflight(state)); }

nlohmann::ordered_json tools_list_result(const std::vector<Tool>& tools) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& entry : tools) {
    list.push_back({{"name", entry.name}, {"description", entry.description}, {"inputSchema", entry.input_schema}});
  }
  return nlohmann::ordered_json{{"tools", std::move(list)}};
}

}  // namespace velquin::mcp
