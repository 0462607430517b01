/*
 * Sorts a tool call into a plain read or a class that needs a person's consent, then holds that
 * class against the access mode. The class comes first from the tool's own rule in the tool table,
 * so a call by route is judged on its arguments, and otherwise from a fixed list of names. A
 * caller classifies before it asks mode_gate, because the gate looks only at the class it is
 * given; asking the person comes after both.
 */
#include "mcp/tools/classify.hpp"

#include <array>

#include "mcp/routes/gate.hpp"
#include "mcp/tools/tool_table.hpp"

namespace velquin::mcp {
namespace {

constexpr auto R = ToolClass::read;
constexpr auto W = ToolClass::write_reversible;
constexpr auto C = ToolClass::always_confirm;

// Scanned from the top, so a name's first row decides. More names stand here than the tool table
// registers: a row classifies a name but does not offer the tool.
constexpr std::array<std::pair<std::string_view, ToolClass>, 41> kTable = {{
    {"local_get_uploader_status", R},
    {"local_list_directory", R},
    {"local_stat", R},
    {"tessara_whoami", R},
    {"tessara_activity_summary", R},
    {"tessara_get_lab_status", R},
    {"tessara_get_active_project", R},
    {"tessara_search_projects", R},
    {"tessara_get_project", R},
    {"tessara_get_principal_investigator", R},
    {"tessara_create_project", C},
    {"tessara_update_project", C},
    {"tessara_set_principal_investigator", C},
    {"tessara_add_collaborators", C},
    {"tessara_remove_collaborators", C},
    {"tessara_set_active_project", C},
    {"tessara_get_transfer_status", R},
    {"tessara_upload_local_path", C},
    {"tessara_upload_auxiliary_file", C},
    {"tessara_stop_transfer", C},
    {"tessara_pause_upload", C},
    {"tessara_get_job", R},
    {"tessara_list_runs", R},
    {"tessara_read_job_log", R},
    {"tessara_list_job_outputs", R},
    {"tessara_trigger_job", C},
    {"tessara_cancel_job", W},
    {"tessara_browse_files", R},
    {"tessara_read_file", R},
    {"tessara_write_file", W},
    {"tessara_download_file", C},
    {"tessara_download_job_output", C},
    {"tessara_list_environments", R},
    {"tessara_get_environment", R},
    {"tessara_read_environment_script", R},
    {"tessara_read_build_log", R},
    {"tessara_publish_environment_version", W},
    {"tessara_list_job_templates", R},
    {"tessara_get_job_template_version", R},
    {"tessara_read_template_script", R},
    {"tessara_publish_template_version", W},
}};

}  // namespace

std::span<const std::pair<std::string_view, ToolClass>> classification_table() { return kTable; }

std::expected<ToolClass, McpError> classify_tool_call(std::string_view tool, const nlohmann::json& arguments) {
  if (const AgentTool* registered = find_agent_tool(tool)) {
    // Both rules return before kTable is searched; tessara_request and tessara_find_routes have no
    // row there and would otherwise end as always_confirm.
    if (registered->class_rule == ClassRule::by_route) return classify_passthrough(arguments);
    if (registered->class_rule == ClassRule::always_read) return ToolClass::read;
  }
  for (const auto& [name, tool_class] : kTable) {
    if (name == tool) return tool_class;
  }
  // An unknown name can only ever ask a person, never run unasked.
  return ToolClass::always_confirm;
}

std::optional<std::string> mode_gate(McpState& state, std::string_view tool, ToolClass tool_class) {
  AccessMode mode;
  {
    // The inner scope frees the lock before the refusal text is built; only the copied mode is
    // used afterwards.
    auto guard = lock_agent_state(state);
    mode = guard->status.mode;
  }
  if (tool_class == ToolClass::read || mode == AccessMode::read_write) return std::nullopt;
  return std::string(tool) +
         " would change something in Tessara, and agent access is set to read-only. A person can switch it to read "
         "and write in Velquin Tessara Uploader, in the agent access window.";
}

}  // namespace velquin::mcp
