// The agent window's commands: agent access switched on and off, the access mode, the answer to a
// pending confirmation, and the sign-in to Tessara's web app for agents.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "mcp/state/state.hpp"
#include "core/state.hpp"

namespace velquin {

// The snapshot the agent commands answer with: the discovery file's path when the application data
// folder resolves, and the bridge beside the program.
AgentStatus agent_command_snapshot(McpState& agent, AppState& state);

// Under the agent lock: sets `enabled`; switching on also sets `ever_enabled`, switching off forgets
// the clients, the running call, the address and the time it went on. Gives the status as it is then.
AgentStatus status_after_toggle(McpState& agent, bool enabled);

// `agent_set_enabled`. Switching on starts a server (a failed start is only printed) and stops the
// one it replaces; switching off withdraws the pending confirmation, stops the server and marks the
// discovery file disabled. Fails only when the application data folder cannot be resolved. Without
// an application no server can start. Holds no lock across the start, the stop or a file write.
std::expected<void, std::string> set_agent_enabled(fw::App* app, McpState& agent, bool enabled);

// Keeps a server that `agent_set_enabled` started, stopping the one it replaces; when agent access
// was switched off while the server started, stops the new one instead and marks the discovery file
// in `app_data_dir` disabled again. Gives whether it was kept.
bool keep_started_server(McpState& agent, ServerHandle started, const std::filesystem::path& app_data_dir);

// `agent_set_mode`: the mode is in force for the next call the handler gates, and saved.
void set_agent_mode(McpState& agent, bool read_write);

// `agent_decide`: answers the pending confirmation when `id` is the pending one, and gives the status
// as the agent state keeps it (no paths, no key hint).
AgentStatus decide_confirmation(McpState& agent, std::uint64_t id, bool approved);

}  // namespace velquin
