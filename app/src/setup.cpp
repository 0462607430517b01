#include "setup.hpp"

#include "dispatcher.hpp"
#include "framework/dialog.hpp"
#include "framework/shell.hpp"
#include "mcp/state.hpp"
#include "state.hpp"

namespace velquin {

std::expected<void, std::string> setup_app(fw::App&) { return {}; }

void on_menu_event(fw::App&, const fw::MenuEvent&) {}

void on_run_event(fw::App&, const fw::RunEvent&) {}

fw::Builder configure_builder() {
  fw::Builder builder;
  builder.setup(setup_app)
      .on_menu_event(on_menu_event)
      .plugin(fw::dialog_plugin())
      .plugin(fw::shell_plugin())
      .manage<McpState>(new_mcp_state())
      .manage<AppState>(new_app_state())
      .invoke_handler(invoke_handler());
  return builder;
}

}  // namespace velquin
