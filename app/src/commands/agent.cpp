#include "commands/agent.hpp"

#include <cstdio>
#include <utility>

#include "dispatcher.hpp"
#include "mcp/confirm.hpp"
#include "mcp/discovery.hpp"
#include "mcp/server.hpp"
#include "mcp/settings.hpp"

namespace velquin {
namespace {

const std::string kNoDataDir = "could not resolve the application data directory: ";

void switch_on(fw::App* app, McpState& agent, const std::filesystem::path& dir) {
  auto started = app != nullptr ? mcp::start_agent_server(*app, dir)
                                : std::expected<ServerHandle, std::string>(std::unexpected("no application"));
  if (!started) {
    std::fprintf(stderr, "agent access could not start a listener: %s\n", started.error().c_str());
    return;
  }
  keep_started_server(agent, std::move(*started), dir);
}

void switch_off(McpState& agent) {
  mcp::withdraw_confirmation(agent);
  std::optional<ServerHandle> server;
  {
    auto guard = lock_agent_state(agent);
    server = std::exchange(guard->server_handle, std::nullopt);
  }
  // Dropping the handle sends the server its stop signal.
  server.reset();
  if (auto dir = resolve_app_data_dir()) (void)mcp::rewrite_endpoint_enabled(*dir);
}

CommandResult snapshot_answer(CommandInput& in) {
  return agent_status_json(agent_command_snapshot(*in.agent, *in.state));
}

}  // namespace

bool keep_started_server(McpState& agent, ServerHandle started, const std::filesystem::path& app_data_dir) {
  std::optional<ServerHandle> dropped;
  bool kept = false;
  {
    auto guard = lock_agent_state(agent);
    // A switch-off that overlapped the start has already stopped what it found and marked the
    // discovery file disabled: a server kept now would answer while the window says off.
    if (guard->status.enabled) {
      guard->status.address = started.address();
      dropped = std::exchange(guard->server_handle, std::move(started));
      kept = true;
    } else {
      dropped = std::move(started);
    }
  }
  // Whichever handle goes stops its server here, outside the lock.
  dropped.reset();
  if (!kept) (void)mcp::rewrite_endpoint_enabled(app_data_dir);
  return kept;
}

AgentStatus agent_command_snapshot(McpState& agent, AppState& state) {
  auto dir = resolve_app_data_dir();
  return agent_status_snapshot(agent, state, dir ? std::optional(*dir) : std::nullopt, bridge_path());
}

AgentStatus status_after_toggle(McpState& agent, bool enabled) {
  auto guard = lock_agent_state(agent);
  auto& status = guard->status;
  status.enabled = enabled;
  if (enabled) {
    status.ever_enabled = true;
  } else {
    status.clients.clear();
    status.call_in_flight = false;
    status.address.reset();
    status.on_since_ms.reset();
  }
  return agent_status_clone(*guard);
}

std::expected<void, std::string> set_agent_enabled(fw::App* app, McpState& agent, bool enabled) {
  auto dir = resolve_app_data_dir();
  if (!dir) return std::unexpected(kNoDataDir + dir.error());
  status_after_toggle(agent, enabled);
  mcp::save_current_agent_settings(agent, *dir);
  if (enabled)
    switch_on(app, agent, *dir);
  else
    switch_off(agent);
  return {};
}

void set_agent_mode(McpState& agent, bool read_write) {
  lock_agent_state(agent)->status.mode = read_write ? AccessMode::read_write : AccessMode::read_only;
  if (auto dir = resolve_app_data_dir()) mcp::save_current_agent_settings(agent, *dir);
}

AgentStatus decide_confirmation(McpState& agent, std::uint64_t id, bool approved) {
  (void)mcp::answer_confirmation(agent, id, !approved);
  auto guard = lock_agent_state(agent);
  return agent_status_clone(*guard);
}

void register_agent_state(CommandTable& table) {
  table.set("agent_state", BlockingBody([](CommandInput& in) -> CommandResult { return snapshot_answer(in); }));
}

void register_agent_commands(CommandTable& table) {
  // Starting or stopping a server and writing files: blocking work, away from the runtime's workers.
  table.set("agent_set_enabled", BlockingBody([](CommandInput& in) -> CommandResult {
              fw::App* app = in.app ? &*in.app : nullptr;
              if (auto done = set_agent_enabled(app, *in.agent, in.args.flag("enabled")); !done)
                return reject_text(done.error());
              return snapshot_answer(in);
            }));
  table.set("agent_set_mode", BlockingBody([](CommandInput& in) -> CommandResult {
              set_agent_mode(*in.agent, in.args.flag("readWrite"));
              return snapshot_answer(in);
            }));
  table.set("agent_decide", BlockingBody([](CommandInput& in) -> CommandResult {
              return agent_status_json(decide_confirmation(*in.agent, in.args.number("id"), in.args.flag("approved")));
            }));
}

}  // namespace velquin
