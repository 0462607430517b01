// The dialog plugin ("plugin:dialog|open", "|message", "|confirm") and message dialogs raised by
// the core.
#pragma once

#include <memory>
#include <string>

#include "framework/app.hpp"

namespace fw {

std::shared_ptr<Plugin> dialog_plugin();

// Shows a message dialog (information, one OK button) over the focused window and returns at once;
// from any thread. Nothing happens when the user closes it. Without a display it shows nothing.
void show_message(const App& app, std::string title, std::string text);

}  // namespace fw
