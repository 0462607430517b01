// velquin_mcp_test_server: the desktop program's agent access without its windows, for the
// end-to-end tests of the agent side. It builds the application headless with the two shared
// states, runs the start-up steps that agent access depends on (the credential read and the
// restore of agent access, exactly as the setup step does), and serves until its standard input
// ends; then it stops the server and deletes the discovery file as the exit handler does. A test
// may ask on standard input meanwhile: to the line "pending" it answers "pending: yes" or
// "pending: no" on standard output, whether a call waits for its confirmation.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "common/build_settings.hpp"
#include "core/credentials.hpp"
#include "framework/app.hpp"
#include "mcp/state/discovery.hpp"
#include "mcp/server/server.hpp"
#include "mcp/state/state.hpp"
#include "core/state.hpp"

int main() {
  using namespace velquin;
  fw::Context context;
  context.product_name = std::string(build::product_name);
  context.version = std::string(build::version);
  context.identifier = std::string(build::identifier);
  fw::Builder builder;
  builder.manage<McpState>(new_mcp_state()).manage<AppState>(new_app_state());
  auto app = builder.build_headless(std::move(context));
  if (!app) {
    std::fprintf(stderr, "test server: %s\n", app.error().c_str());
    return 1;
  }
  start_credential_read(app->state<AppState>());
  mcp::restore_agent_access(*app);

  for (std::string line; std::getline(std::cin, line);) {
    if (line == "pending") {
      const bool pending = lock_agent_state(*app->state<McpState>())->status.pending.has_value();
      std::printf("pending: %s\n", pending ? "yes" : "no");
      std::fflush(stdout);
    }
  }

  std::optional<ServerHandle> handle;
  {
    auto guard = lock_agent_state(*app->state<McpState>());
    handle = std::move(guard->server_handle);
    guard->server_handle.reset();
  }
  if (handle) handle->fire();
  if (auto dir = resolve_app_data_dir()) mcp::delete_endpoint_file(*dir);
  // The stopping server's coroutines and a finished call's jobs let their copies of the application
  // go within moments, which a loaded machine may stretch. The last copy goes here, on the main
  // thread, before the process ends: let go on one of the runtime's threads it would be destroyed
  // while the process is already ending.
  const auto others = [&] { return app->core().use_count() - 2; };  // besides ours and the one asked
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (others() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}
