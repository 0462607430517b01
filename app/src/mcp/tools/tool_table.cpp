/*
 * Holds the fixed definitions of the offered tools and hands them out as a whole or by name. The
 * data is constexpr and static, so spans and pointers into it stay valid for the whole run and can
 * be read without a lock. Other tables are tied to a tool by its name alone: a ClassRule::table
 * tool takes its class from the table in classify.cpp, and the laboratory key tools have their
 * path and method in key_routes.cpp.
 */
#include "mcp/tools/tool_table.hpp"

#include <array>

namespace velquin::mcp {

namespace {

// An omitted value is filled by activity_days_argument from kDefaultActivityDays; the 30 here and
// in the tool's description is only text and has to follow that constant.
constexpr std::array<ToolParameter, 1> kActivityParameters = {{
    {"days", "number", "Look-back window in days (default 30).", false},
}};

// check_project_id holds ids to this shape: three non-empty parts, the first being the key's
// facility.
constexpr std::array<ToolParameter, 1> kProjectParameters = {{
    {"project_id", "string", "Public project id, {Facility}:{Year}:{Code}.", true},
}};

constexpr std::array<ToolParameter, 1> kFindRoutesParameters = {{
    {"query", "string", "Path or capability substring; empty lists all.", false},
}};

constexpr std::array<ToolParameter, 3> kRequestParameters = {{
    {"method", "string", "GET (writes are not implemented yet).", true},
    {"path", "string", "A path from tessara_find_routes, e.g. /analysis/jobs.", true},
    {"query", "object", "Optional query parameters.", false},
}};

// The trailing true on tessara_whoami sets needs_orientation, which defaults to false for the
// other rows. A new ClassRule::table row without an entry in the classification table would be
// classified always_confirm, so even a plain read would ask a person.
constexpr std::array<AgentTool, 7> kTools = {{
    {"local_get_uploader_status",
     "Call this when another tool is refused, or the user asks whether the connection works. Reports which tools "
     "are ready, which credential any other one is waiting for, and what the user must do in the uploader app to "
     "fix it. Reads local state only; makes no request to Tessara.",
     {}, ToolBody::readiness, Credential::none, ClassRule::table},
    {"tessara_whoami",
     "Report which Tessara user this uploader is signed in as. Reads the internal API as that person; makes no "
     "change. Use it first to confirm whose permissions an action would use.",
     {}, ToolBody::whoami, Credential::session, ClassRule::table, true},
    {"tessara_activity_summary",
     "Recent Tessara activity \u2014 jobs and sessions \u2014 in one call, newest first: what ran, when, its "
     "status, and who triggered it. Prefer this over paging /analysis/* by hand for a 'what happened lately' "
     "question. Argument: days (default 30).",
     kActivityParameters, ToolBody::activity_summary, Credential::session, ClassRule::table},
    {"tessara_get_lab_status",
     "Report this laboratory's status in Tessara: its licences, quotas and upload state. Reads only; changes "
     "nothing.",
     {}, ToolBody::key_route, Credential::laboratory_key, ClassRule::table},
    {"tessara_get_project",
     "Read one project by its id, for example QMEU:2026:00042. Only projects in this uploader's own laboratory can "
     "be read: an id from another facility is refused without contacting Tessara, and a project from another "
     "laboratory is withheld from the answer.",
     kProjectParameters, ToolBody::key_route, Credential::laboratory_key, ClassRule::table},
    {"tessara_find_routes",
     "Search Tessara's internal API for endpoints, by path or capability. Returns matching routes and whether this "
     "uploader has a recorded response shape for each. Write methods are listed for reference; this version sends "
     "only GET. Makes no request to Tessara.",
     kFindRoutesParameters, ToolBody::route_search, Credential::none, ClassRule::always_read},
    {"tessara_request",
     "Call one Tessara internal-API endpoint as the signed-in user. `path` must be one tessara_find_routes "
     "returned. This version sends GET only and cannot create or change anything. A GET that grants access needs "
     "read-write mode and asks the user first. Returns raw JSON \u2014 read it rather than assuming a shape.",
     kRequestParameters, ToolBody::passthrough, Credential::session, ClassRule::by_route},
}};

}  // namespace

std::span<const AgentTool> agent_tools() { return kTools; }

// Returns a pointer into kTools, or null for an unknown name, so callers test it before use.
const AgentTool* find_agent_tool(std::string_view name) {
  for (const auto& tool : kTools)
    if (tool.name == name) return &tool;
  return nullptr;
}

}  // namespace velquin::mcp
