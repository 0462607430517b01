/*
 * Brings the agent server up and ties its life to a handle. A start runs in a fixed order: bind,
 * make the token, write the discovery file, serve. At launch the saved settings are copied into
 * the shared agent state first, and only then is a start spawned or a leftover file deleted. The
 * agent state is changed under its lock, which is not held while a server starts.
 */
#include "mcp/server/server.hpp"

#include <unistd.h>

#include <cstdio>

#include "common/build_settings.hpp"
#include "mcp/server/protection.hpp"
#include "mcp/state/discovery.hpp"
#include "mcp/state/settings.hpp"

namespace velquin::mcp {

std::expected<ServerHandle, std::string> start_agent_server(ServerContext context,
                                                            const boost::asio::any_io_executor& executor,
                                                            TransportSettings settings,
                                                            ConnectionPlacement placement) {
  auto listener = bind_loopback(executor, std::move(placement));
  if (!listener) return std::unexpected(listener.error());
  const std::string address = "127.0.0.1:" + std::to_string(listener->port);
  // Made anew for each start, so a token read from an earlier discovery file is refused by this
  // server.
  const std::string token = generate_bearer_token();

  Endpoint endpoint;
  endpoint.schema = 1;
  endpoint.enabled = true;
  endpoint.url = "http://" + address + "/mcp";
  endpoint.token = token;
  endpoint.pid = static_cast<std::uint32_t>(::getpid());
  endpoint.app_version = std::string(build::version);
  // Written after the bind and before serving: a client that reads it at once waits in the
  // listener's queue. On failure the listener is closed with `listener` and nothing is served.
  if (auto written = write_endpoint_file(context.app_data_dir, endpoint); !written) {
    return std::unexpected("could not write the discovery file: " + io_error_text(written.error()));
  }

  // `context` is moved from here, so the file write above, which needs its `app_data_dir`, has to
  // come first. The handlers of all sessions share this one const context.
  auto shared = std::make_shared<const ServerContext>(std::move(context));
  auto signal = serve_agent_endpoint(std::move(*listener), expected_authorization(token), std::move(settings),
                                     [shared] { return std::make_shared<AgentServerHandler>(shared); });
  // The callback holds the signal, which is the endpoint itself, so the handle can still fire it
  // after this function returns.
  return ServerHandle(address, [signal] { signal->fire(); });
}

std::expected<ServerHandle, std::string> start_agent_server(fw::App& app, const std::filesystem::path& app_data_dir) {
  ServerContext context{app, app.state<McpState>(), app.state<AppState>(), app_data_dir};
  // The accepting runs on the runtime's pool, which ends before its lanes do.
  return start_agent_server(std::move(context), app.runtime().executor(), {},
                            [runtime = &app.runtime()] { return runtime->lane(); });
}

// The parameters are taken by value: the coroutine's frame then owns them, and they outlast the
// spawning lambda's captures.
boost::asio::awaitable<void> autostart_agent_server(fw::App app, std::filesystem::path app_data_dir) {
  auto agent = app.state<McpState>();
  auto started = start_agent_server(app, app_data_dir);
  if (!started) {
    std::fprintf(stderr, "agent access was enabled but could not start: %s\n", started.error().c_str());
    co_return;
  }
  std::optional<ServerHandle> replaced;
  {
    auto guard = lock_agent_state(*agent);
    // Address and handle change under one lock, so whoever holds it sees both from the same
    // server.
    guard->status.address = started->address();
    replaced = std::exchange(guard->server_handle, std::move(*started));
  }
  // A server that was already running stops as its handle goes, outside the lock.
}

void restore_agent_access(fw::App& app) {
  const auto dir = resolve_app_data_dir();
  if (!dir) {
    std::fputs("agent access: no application data directory; not restoring\n", stderr);
    return;
  }
  const Settings settings = load_agent_settings(*dir);
  {
    auto guard = lock_agent_state(*app.state<McpState>());
    guard->status.enabled = settings.enabled;
    guard->status.ever_enabled = settings.ever_enabled;
    guard->status.mode = settings.mode;
  }
  if (settings.enabled) {
    app.runtime().spawn([app, dir = *dir]() { return autostart_agent_server(app, dir); }, "agent access start");
  } else {
    delete_stale_endpoint_file(*dir);
  }
}

}  // namespace velquin::mcp
