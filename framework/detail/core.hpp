// What an application holds behind its handle. Internal to the framework.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "framework/app.hpp"

namespace fw::detail {

struct Gui;  // the GTK side; absent in a headless application

struct Listener {
  ListenerId id;
  std::string event;
  std::string window;  // empty: any window
  EventHandler handler;
};

struct AppCore : std::enable_shared_from_this<AppCore> {
  Context context;
  std::unique_ptr<Runtime> runtime;
  bool headless = true;

  SetupHook setup;
  MenuHook menu_hook;
  InvokeHandler invoke;
  std::vector<std::shared_ptr<Plugin>> plugins;

  std::mutex managed_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> managed;

  std::mutex listeners_mutex;
  std::vector<Listener> listeners;
  std::atomic<ListenerId> next_listener{1};

  // What the pages of each window listen to: window label -> event -> page-side listener ids.
  // A window's entries go when its page changes.
  std::mutex page_listeners_mutex;
  std::unordered_map<std::string, std::unordered_map<std::string, std::vector<std::uint64_t>>> page_listeners;
  std::atomic<std::uint64_t> next_page_listener{1};
  bool page_listens(const std::string& window, const std::string& event);
  void forget_page_listeners(const std::string& window);

  std::shared_ptr<Gui> gui;

  std::function<void(App&, const RunEvent&)> on_run;

  std::shared_ptr<Plugin> find_plugin(std::string_view name) const;
  // Calls the core's listeners of `event` for a page of `window` (or for the core when empty).
  void notify_listeners(const Event& event);
};

// Event names: letters, digits, "-", "/", ":", "_"; not empty.
bool valid_event_name(std::string_view name);
// Names of the framework's own events, which pages may not emit.
bool reserved_event_name(std::string_view name);

// The GTK side, implemented in the gtk_*.cpp units.
std::expected<void, std::string> gui_init(AppCore& core);
// A visible window of the start (`at_start`) loads its first page once it is mapped; any other
// window at once.
std::expected<void, std::string> gui_create_window(AppCore& core, WindowOptions options, bool at_start = false);
bool gui_has_window(AppCore& core, std::string_view label);
std::vector<std::string> gui_window_labels(AppCore& core);
// Delivers an event to the pages that listen to it: every window when `window` is empty.
void gui_deliver_event(AppCore& core, std::string_view window, const std::string& name, const Json& payload);
std::expected<void, std::string> gui_set_menu(AppCore& core, MenuBar menu);
void gui_request_exit(AppCore& core, int code);
[[noreturn]] void gui_run(App& app);

}  // namespace fw::detail
