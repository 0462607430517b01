/*
 * Carries out the agent window's commands by changing the McpState under its lock and starting or
 * stopping the agent server. A toggle records the wanted state, saves it and only then acts.
 * keep_started_server looks at the recorded state again once a start is done, so a switch-off that
 * came in between wins. Server handles are moved out under the lock and destroyed after it is
 * released.
 */
#include "commands/agent.hpp"

#include <cstdio>
#include <utility>

#include "dispatcher.hpp"
#include "mcp/records/confirm.hpp"
#include "mcp/server/server.hpp"
#include "mcp/session/preflight.hpp"
#include "mcp/session/signin.hpp"
#include "mcp/state/discovery.hpp"
#include "mcp/state/settings.hpp"

namespace velquin {
namespace {

const std::string kNoDataDir = "could not resolve the application data directory: ";

// A failed start does not undo the toggle: this function leaves status.enabled as
// status_after_toggle set it.
void switch_on(fw::App* app, McpState& agent, const std::filesystem::path& dir) {
  // Both arms must have the same type, so the case without an application builds its error by
  // hand.
  auto started = app != nullptr ? mcp::start_agent_server(*app, dir)
                                : std::expected<ServerHandle, std::string>(std::unexpected("no application"));
  if (!started) {
    std::fprintf(stderr, "agent access could not start a listener: %s\n", started.error().c_str());
    return;
  }
  keep_started_server(agent, std::move(*started), dir);
}

// The pending confirmation is withdrawn first, while the server may still be running; the
// discovery file is rewritten last, after the handle is gone.
void switch_off(McpState& agent) {
  mcp::withdraw_confirmation(agent);
  std::optional<ServerHandle> server;
  {
    auto guard = lock_agent_state(agent);
    // Taking the handle under the lock means two overlapping switch-offs cannot both get it. If no
    // server was held, the optional is empty and the reset below does nothing.
    server = std::exchange(guard->server_handle, std::nullopt);
  }
  // Dropping the handle sends the server its stop signal.
  server.reset();
  if (auto dir = resolve_app_data_dir()) (void)mcp::rewrite_endpoint_enabled(*dir);
}

CommandResult snapshot_answer(CommandInput& in) {
  return agent_status_json(agent_command_snapshot(*in.agent, *in.state));
}

// Returns without waiting for the check, so a snapshot taken right afterwards may not show its
// result yet.
void start_user_check(const fw::App& app, const McpStateHandle& agent) {
  app.runtime().spawn(mcp::check_current_user(app, agent), "check the signed-in user");
}

// The sign-in completes later in the wait this starts: the command does not wait for the person.
CommandResult sign_in(CommandInput& in) {
  if (!in.app) return reject_text("could not open the sign-in window: no window is available");
  // The wait is started only once the window has opened; otherwise a task would wait for a sign-in
  // nobody can make.
  if (auto opened = mcp::open_signin_window(*in.app); !opened) return reject_text(opened.error());
  in.app->runtime().spawn(mcp::wait_for_sign_in(*in.app, in.agent), "wait for the sign-in");
  return nullptr;
}

// Takes its input by value because the coroutine is suspended at each co_await, and a reference
// could outlive the caller's object.
boost::asio::awaitable<CommandResult> refresh_session(CommandInput in) {
  if (!in.app) co_return reject_text(mcp::signin_error_text({mcp::SigninError::Kind::WindowNotOpen, {}}));
  const fw::App app = *in.app;
  auto token = co_await mcp::obtain_session_token(app);
  if (!token) co_return reject_text(mcp::signin_error_text(token.error()));
  // The sign-in is recorded before the identity event goes out, so a listener that asks for the
  // state on that event comes after the record.
  mcp::record_sign_in(*in.agent, *token);
  // Hiding waits for the main thread, which no runtime worker may do. The job is named first: g++ 12
  // destroys the captures of a lambda built inside a co_await operand twice.
  auto hide = [app] { mcp::hide_signin_window(app); };
  co_await app.runtime().blocking(std::move(hide));
  mcp::emit_identity_changed(app);
  start_user_check(app, in.agent);
  co_return snapshot_answer(in);
}

// The sign-in is forgotten even without an application; only closing the window and sending the
// event need one.
CommandResult sign_out(CommandInput& in) {
  mcp::forget_sign_in(*in.agent);
  if (in.app) {
    mcp::close_signin_window(*in.app);
    mcp::emit_identity_changed(*in.app);
  }
  return snapshot_answer(in);
}

}  // namespace

// If access is switched off during a start, enabled is false on arrival here: the new handle goes
// to dropped, its server stops, the discovery file is rewritten and the result is false.
bool keep_started_server(McpState& agent, ServerHandle started, const std::filesystem::path& app_data_dir) {
  // Receives whichever handle loses, so a single reset after the lock serves both branches.
  std::optional<ServerHandle> dropped;
  bool kept = false;
  {
    auto guard = lock_agent_state(agent);
    // A switch-off that overlapped the start has already stopped what it found and marked the
    // discovery file disabled: a server kept now would answer while the window says off.
    if (guard->status.enabled) {
      guard->status.address = started.address();
      // With no earlier server, this gives an empty optional and nothing is stopped.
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
    // Switching off does not clear this, so it still tells that access was on at some time.
    status.ever_enabled = true;
  } else {
    status.clients.clear();
    status.call_in_flight = false;
    status.address.reset();
    status.on_since_ms.reset();
  }
  // Copied while the lock is held, so the caller gets one consistent status that later changes do
  // not touch.
  return agent_status_clone(*guard);
}

// The folder is resolved first, so a failure there leaves the state unchanged. The flag must be
// set before switch_on runs, because keep_started_server drops a server when it finds access
// disabled.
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
  // The guard ends with this statement, so the file is written without it. If the folder cannot be
  // resolved, the mode still changes for this session but is not saved.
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
              // Turns the optional application into a pointer that is null when there is none, the
              // form set_agent_enabled accepts.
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
  table.set("agent_sign_in", BlockingBody(sign_in));
  // Registered as a task because it awaits the session token instead of blocking a thread for it.
  table.set("agent_refresh_session", TaskBody(refresh_session));
  table.set("agent_sign_out", BlockingBody(sign_out));
  table.set("agent_run_preflight", BlockingBody([](CommandInput& in) -> CommandResult {
              if (in.app) start_user_check(*in.app, in.agent);
              return nullptr;
            }));
}

}  // namespace velquin
