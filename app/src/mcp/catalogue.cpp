#include "mcp/catalogue.hpp"

#include <algorithm>

namespace velquin::mcp {
namespace {

using json = nlohmann::json;

json parameter(std::string_view type, std::string_view description) {
  return json{{"type", type}, {"description", description}};
}

json object_schema(json properties, std::optional<std::vector<std::string>> required = std::nullopt) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (required) schema["required"] = *required;
  return schema;
}

Tool tool(std::string name, std::string description, json schema) {
  return Tool{std::move(name), std::move(description), std::move(schema)};
}

}  // namespace

json empty_object_schema() { return object_schema(json::object()); }

bool whoami_withdrawn(const std::optional<PreflightSummary>& summary) {
  if (!summary) return false;
  if (summary->core_failed) return true;
  return std::find(summary->degraded.begin(), summary->degraded.end(), "orientation") != summary->degraded.end();
}

namespace {

// The seven tools, built once: every catalogue is a selection of them.
std::vector<Tool> all_tools() {
  std::vector<Tool> tools;
  tools.push_back(tool("local_get_uploader_status",
                       "Call this when another tool is refused, or the user asks whether the connection works. "
                       "Reports which tools are ready, which credential any other one is waiting for, and what "
                       "the user must do in the uploader app to fix it. Reads local state only; makes no request "
                       "to Tessara.",
                       empty_object_schema()));
  tools.push_back(tool("tessara_whoami",
                       "Report which Tessara user this uploader is signed in as. Reads the internal API as that "
                       "person; makes no change. Use it first to confirm whose permissions an action would use.",
                       empty_object_schema()));
  tools.push_back(tool("tessara_activity_summary",
                       "Recent Tessara activity — jobs and sessions — in one call, newest first: what ran, when, "
                       "its status, and who triggered it. Prefer this over paging /analysis/* by hand for a "
                       "'what happened lately' question. Argument: days (default 30).",
                       object_schema({{"days", parameter("number", "Look-back window in days (default 30).")}})));
  tools.push_back(tool("tessara_get_lab_status",
                       "Report this laboratory's status in Tessara: its licences, quotas and upload state. Reads "
                       "only; changes nothing.",
                       empty_object_schema()));
  tools.push_back(tool("tessara_get_project",
                       "Read one project by its id, for example QMEU:2026:00042. Only projects in this uploader's "
                       "own laboratory can be read: an id from another facility is refused without contacting "
                       "Tessara, and a project from another laboratory is withheld from the answer.",
                       object_schema({{"project_id", parameter("string", "Public project id, {Facility}:{Year}:{Code}.")}},
                                     std::vector<std::string>{"project_id"})));
  tools.push_back(tool("tessara_find_routes",
                       "Search Tessara's internal API for endpoints, by path or capability. Returns matching "
                       "routes and whether this uploader has a recorded response shape for each. Write methods are "
                       "listed for reference; this version sends only GET. Makes no request to Tessara.",
                       object_schema({{"query", parameter("string", "Path or capability substring; empty lists all.")}})));
  tools.push_back(tool("tessara_request",
                       "Call one Tessara internal-API endpoint as the signed-in user. `path` must be one "
                       "tessara_find_routes returned. This version sends GET only and cannot create or change "
                       "anything. A GET that grants access needs read-write mode and asks the user first. Returns "
                       "raw JSON — read it rather than assuming a shape.",
                       object_schema({{"method", parameter("string", "GET (writes are not implemented yet).")},
                                      {"path", parameter("string", "A path from tessara_find_routes, e.g. /analysis/jobs.")},
                                      {"query", parameter("object", "Optional query parameters.")}},
                                     std::vector<std::string>{"method", "path"})));
  return tools;
}

const std::vector<Tool>& defined_tools() {
  static const std::vector<Tool> tools = all_tools();
  return tools;
}

std::optional<PreflightSummary> latest_preflight(McpState& state) {
  auto guard = lock_agent_state(state);
  return guard->status.preflight;
}

}  // namespace

std::vector<Tool> tool_catalogue(const std::optional<PreflightSummary>& summary) {
  const bool withdrawn = whoami_withdrawn(summary);
  std::vector<Tool> tools;
  for (const auto& tool : defined_tools()) {
    if (!(withdrawn && tool.name == "tessara_whoami")) tools.push_back(tool);
  }
  return tools;
}

bool agent_tool_listed(McpState& state, std::string_view name) {
  if (name == "tessara_whoami") return !whoami_withdrawn(latest_preflight(state));
  return std::any_of(defined_tools().begin(), defined_tools().end(),
                     [&](const Tool& tool) { return tool.name == name; });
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
