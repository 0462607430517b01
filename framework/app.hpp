// The application: what the program registers on the builder, the handle that hooks, commands and
// threads receive, windows by label, events between pages and the core, and the call path of
// page commands.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "framework/assets.hpp"
#include "framework/command.hpp"
#include "framework/menu.hpp"
#include "framework/runtime.hpp"
#include "framework/window.hpp"

namespace fw {

// What the framework needs of the program's generated context.
struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;              // names the folder of the web views' stored data
  std::vector<WindowOptions> windows;  // those with create_at_start open before the setup hook
  std::string csp;                     // sent with every embedded file
  AssetTable assets;
  std::optional<Icon> default_icon;    // for windows without an icon of their own
  std::shared_ptr<const CommandAuthority> authority;  // without one, every call is refused
  Json plugin_settings = Json::object();               // plugin name -> its settings
};

struct RunEvent {
  enum class Kind { Ready, Exit };
  Kind kind = Kind::Ready;
  int exit_code = 0;
};

struct Event {
  std::string name;
  Json payload;
  std::string window;  // label of the window whose page sent it; empty when the core sent it
};
using EventHandler = std::function<void(const Event&)>;
using ListenerId = std::uint64_t;

class App;

// A plugin serves the commands "plugin:<name>|<command>".
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Once, on the main thread, while the application is built; `settings` is the plugin's entry of
  // the context's plugin settings, or null. An error stops the program.
  virtual std::expected<void, std::string> setup(App& app, const Json& settings);
  // A call that passed the authority. Returns false when the plugin has no such command; otherwise
  // it has taken charge of the call's responder.
  virtual bool handle(App& app, std::string_view command, CommandCall& call) = 0;
  // Scripts for the main world of the app's own pages, run after the command bridge is in place.
  virtual std::vector<std::string> page_scripts() const;
};

namespace detail {
struct AppCore;
}

// A window, by label. Every operation runs on the main thread (waiting for it when called from
// another thread) and fails with a text when the window is gone.
class Window {
 public:
  const std::string& label() const { return label_; }

  std::expected<void, std::string> show() const;
  std::expected<void, std::string> hide() const;
  std::expected<void, std::string> unminimize() const;
  std::expected<void, std::string> set_focus() const;
  std::expected<void, std::string> request_attention() const;
  std::expected<void, std::string> close() const;
  std::expected<std::string, std::string> title() const;
  std::expected<bool, std::string> is_visible() const;
  std::expected<Position, std::string> outer_position() const;  // physical pixels
  std::expected<void, std::string> set_position(Position p) const;  // physical pixels
  std::expected<double, std::string> scale_factor() const;
  std::expected<void, std::string> set_icon(const Icon& icon) const;
  std::expected<std::string, std::string> url() const;  // the page's committed address
  // Starts a script in the page's main world without waiting for its result; an error means it
  // could not be started.
  std::expected<void, std::string> eval(std::string script) const;

  std::expected<void, std::string> emit(std::string event, Json payload) const;
  // The core's listener of events that this window's page emits.
  ListenerId listen(std::string event, EventHandler handler) const;

 private:
  friend class App;
  Window(std::shared_ptr<detail::AppCore> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}
  std::shared_ptr<detail::AppCore> core_;
  std::string label_;
};

// The application handle: cheap to copy, usable from any thread.
class App {
 public:
  // Managed values, one per type. A second registration of a type is a fatal programming error.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    manage_erased(typeid(T), std::shared_ptr<void>(std::move(value)));
  }
  // The managed value of type T; a missing one is a fatal programming error.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T), true));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T), false));
  }

  Runtime& runtime() const;
  const Context& context() const;
  bool headless() const;  // built without a display: no windows

  std::expected<Window, std::string> create_window(WindowOptions options) const;
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<std::string> window_labels() const;

  // To the pages of every window that listen, and to the core's listeners. Core listeners run on
  // the thread that emits (the main thread for what pages and drops send).
  void emit(std::string event, Json payload) const;
  std::expected<void, std::string> emit_to(std::string_view window, std::string event, Json payload) const;
  // The core's listener of an event emitted by a page of any window.
  ListenerId listen(std::string event, EventHandler handler) const;
  void unlisten(ListenerId id) const;

  // The menu bar of every window, now and later.
  std::expected<void, std::string> set_menu(MenuBar menu) const;

  // Ends the event loop: the run-event callback gets the exit event, then the process ends.
  void exit(int code = 0) const;

  // Runs the event loop on the main thread until the application exits, then ends the process
  // with the exit code. `on_event` receives every run event on the main thread; the exit event
  // exactly once.
  [[noreturn]] void run(std::function<void(App&, const RunEvent&)> on_event);

  std::shared_ptr<detail::AppCore> core() const { return core_; }
  explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

 private:
  void manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type, bool required) const;
  std::shared_ptr<detail::AppCore> core_;
};

using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using MenuHook = std::function<void(App&, const MenuEvent&)>;
using InvokeHandler = std::function<bool(App&, CommandCall&)>;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Called once on the main thread after the context's start-up windows exist and before any
  // command is dispatched. An error it returns stops the program: "Failed to setup app: {error}"
  // on standard error, exit status 101; the build does not return.
  Builder& setup(SetupHook hook);
  Builder& on_menu_event(MenuHook hook);
  Builder& plugin(std::shared_ptr<Plugin> plugin);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    manage_erased(typeid(T), std::shared_ptr<void>(std::move(value)));
    return *this;
  }
  // The program's own commands: returns true when it took charge of the call.
  Builder& invoke_handler(InvokeHandler handler);
  // Asks GTK for the dark variant of its theme, from the moment it is initialised, so that menus,
  // dialogs and pickers match pages drawn dark.
  Builder& prefer_dark_theme();

  // Initialises GTK (a display is needed), creates the start-up windows, sets the plugins up and
  // runs the setup hook.
  std::expected<App, std::string> build(Context context);
  // No display and no windows: the call path, the managed values, events and the runtime only.
  std::expected<App, std::string> build_headless(Context context);

 private:
  void manage_erased(std::type_index type, std::shared_ptr<void> value);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The call path of every page command: the authority, then the plugin ("plugin:" commands) or the
// program's invoke handler, then "Command {name} not found". Runs on the calling thread.
void dispatch_command(App& app, CommandCall call);

// Who made a call, from the window's label and the page's committed address.
Caller make_caller(std::string window, std::string url);
// "scheme://host[:port]" of an address (the port only when not the scheme's default); "" when the
// address has no host.
std::string origin_of(std::string_view url);
inline constexpr std::string_view app_origin = "app://localhost";

// Runs fn on the main thread, soon; from any thread.
void run_on_main(std::function<void()> fn);
// Runs fn on the main thread and waits for its result; runs it at once on the main thread itself.
// Never call it from a thread that the main thread is waiting for, nor after the exit event began.
template <class F>
auto call_on_main(F fn) -> std::invoke_result_t<F>;
bool on_main_thread();

}  // namespace fw

#include "framework/detail/call_on_main.hpp"
