// The program's hooks on the framework and the builder configured in their order: the setup step,
// the menu-event handler, the command dispatcher and the run-event handler.
#pragma once

#include <expected>
#include <string>

#include "framework/app.hpp"

namespace velquin {

// Once, on the main thread, after the main window exists and before any command runs.
std::expected<void, std::string> setup_app(fw::App& app);

void on_menu_event(fw::App& app, const fw::MenuEvent& event);

// The Edit and Help submenus that the setup step installs.
fw::MenuBar application_menu();

// Acts on the exit event only.
void on_run_event(fw::App& app, const fw::RunEvent& event);

// The builder with, in this order: the setup hook, the menu-event handler, the dialog plugin, the
// shell plugin, the agent access state, the application state and the command dispatcher; GTK's
// dark theme variant asked for.
fw::Builder configure_builder();

}  // namespace velquin
