// Starting and stopping the agent access server: bind the loopback port, make the token, announce
// the endpoint in the discovery file, serve until the handle is fired or dropped; and the start-up
// step that restores agent access from its settings.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "framework/app.hpp"
#include "mcp/server/transport.hpp"
#include "mcp/state/state.hpp"
#include "mcp/tools/handler.hpp"

namespace velquin::mcp {

// Binds 127.0.0.1 at a port the system chooses, writes the discovery file and starts serving on
// `executor` (connections where `placement` puts them, or on strands of `executor`). The handle's
// address is "127.0.0.1:{port}"; firing or dropping it stops the server.
// Failures: "could not bind a loopback port: {e}", "could not read the bound port: {e}",
// "could not write the discovery file: {e}".
std::expected<ServerHandle, std::string> start_agent_server(ServerContext context,
                                                            const boost::asio::any_io_executor& executor,
                                                            TransportSettings settings = {},
                                                            ConnectionPlacement placement = {});

// The same with the application's runtime and managed states; each connection runs on one of the
// runtime's lanes.
std::expected<ServerHandle, std::string> start_agent_server(fw::App& app, const std::filesystem::path& app_data_dir);

// At launch, when agent access was left on: starts the server and keeps its handle in the agent
// state, or reports "agent access was enabled but could not start: {e}".
boost::asio::awaitable<void> autostart_agent_server(fw::App app, std::filesystem::path app_data_dir);

// The setup step's part: copies the settings into the agent state, then starts the server on the
// runtime (agent access on) or deletes a discovery file left behind (off). Returns at once.
void restore_agent_access(fw::App& app);

}  // namespace velquin::mcp
