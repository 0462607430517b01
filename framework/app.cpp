#include "framework/app.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <glib.h>
#include <gtk/gtk.h>

#include "framework/args.hpp"
#include "framework/detail/core.hpp"
#include "framework/detail/text.hpp"
#include "framework/trace.hpp"

namespace fw {

namespace {

std::atomic<std::thread::id> main_thread_id{};

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

// The status a panic ends a program with.
constexpr int panic_exit_code = 101;

[[noreturn]] void stop_on_failed_setup(const std::string& error) {
  std::fprintf(stderr, "Failed to setup app: %s\n", error.c_str());
  std::fflush(stderr);
  std::_Exit(panic_exit_code);
}

// The last copy of the application can go on one of its runtime's own threads: a coroutine or a
// blocking job that held it until it ended. Destroying the runtime there would have that thread
// wait for itself to end, so a thread of its own destroys it, once the runtime's threads are done.
void release_core(detail::AppCore* core) {
  if (!Runtime::on_own_thread()) {
    delete core;
    return;
  }
  std::thread([core] { delete core; }).detach();
}

// The built-in event plugin: what pages listen to, unlisten and emit.
class EventPlugin final : public Plugin {
 public:
  std::string name() const override { return "event"; }

  bool handle(App& app, std::string_view command, CommandCall& call) override {
    auto& core = *app.core();
    if (command == "listen") {
      auto event = arg<std::string>(call, "event");
      if (!event) return call.responder.reject(event.error()), true;
      if (!detail::valid_event_name(*event)) return call.responder.reject(bad_name(*event)), true;
      std::uint64_t id = core.next_page_listener++;
      {
        std::lock_guard lock(core.page_listeners_mutex);
        core.page_listeners[call.caller.window][*event].push_back(id);
      }
      call.responder.resolve(id);
      return true;
    }
    if (command == "unlisten") {
      auto event = arg<std::string>(call, "event");
      if (!event) return call.responder.reject(event.error()), true;
      auto id = arg<std::uint64_t>(call, "eventId");
      if (!id) return call.responder.reject(id.error()), true;
      {
        std::lock_guard lock(core.page_listeners_mutex);
        auto w = core.page_listeners.find(call.caller.window);
        if (w != core.page_listeners.end()) {
          auto e = w->second.find(*event);
          if (e != w->second.end()) std::erase(e->second, *id);
        }
      }
      call.responder.resolve(nullptr);
      return true;
    }
    if (command == "emit") {
      auto event = arg<std::string>(call, "event");
      if (!event) return call.responder.reject(event.error()), true;
      if (!detail::valid_event_name(*event)) return call.responder.reject(bad_name(*event)), true;
      if (detail::reserved_event_name(*event))
        return call.responder.reject(detail::textf("Event {} is reserved to the core", *event)), true;
      Json payload = call.args.is_object() && call.args.contains("payload") ? call.args["payload"] : Json();
      core.notify_listeners(Event{*event, payload, call.caller.window});
      // What a page of another site sends is for the core alone, never for the app's own pages.
      if (core.gui && call.caller.local) detail::gui_deliver_event(core, "", *event, payload);
      call.responder.resolve(nullptr);
      return true;
    }
    return false;
  }

 private:
  static std::string bad_name(const std::string& name) {
    return detail::textf("Event name {} is not valid: only letters, digits, '-', '/', ':' and '_' are", Json(name).dump());
  }
};

// The built-in app plugin: the program's name, version and identifier from the context.
class AppInfoPlugin final : public Plugin {
 public:
  std::string name() const override { return "app"; }

  bool handle(App& app, std::string_view command, CommandCall& call) override {
    const Context& context = app.context();
    if (command == "name") return call.responder.resolve(context.product_name), true;
    if (command == "version") return call.responder.resolve(context.version), true;
    if (command == "identifier") return call.responder.resolve(context.identifier), true;
    return false;
  }
};

// The built-in window plugin, as far as pages use it: the calling window's title, and closing it.
// A page acts on its own window only, whatever label it names.
class WindowPlugin final : public Plugin {
 public:
  std::string name() const override { return "window"; }

  bool handle(App& app, std::string_view command, CommandCall& call) override {
    if (command != "title" && command != "close") return false;
    auto window = app.get_window(call.caller.window);
    if (!window) return call.responder.reject(detail::textf("window not found: {}", call.caller.window)), true;
    if (command == "title") {
      auto title = window->title();
      title ? call.responder.resolve(*title) : call.responder.reject(title.error());
      return true;
    }
    // The page's answer goes before its window does.
    call.responder.resolve(nullptr);
    run_on_main([w = *window] { (void)w.close(); });
    return true;
  }
};

}  // namespace

// ---- detail ----

namespace detail {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

bool reserved_event_name(std::string_view name) { return name.starts_with("fw://"); }

std::shared_ptr<Plugin> AppCore::find_plugin(std::string_view name) const {
  for (const auto& p : plugins)
    if (p->name() == name) return p;
  return nullptr;
}

void AppCore::notify_listeners(const Event& event) {
  std::vector<EventHandler> handlers;
  {
    std::lock_guard lock(listeners_mutex);
    for (const auto& l : listeners)
      if (l.event == event.name && (l.window.empty() || l.window == event.window)) handlers.push_back(l.handler);
  }
  for (auto& h : handlers) {
    try {
      h(event);
    } catch (...) {
      // The exception's text may carry the event's data: only the name is told.
      std::fprintf(stderr, "listener of event %s failed\n", event.name.c_str());
    }
  }
}

bool AppCore::page_listens(const std::string& window, const std::string& event) {
  std::lock_guard lock(page_listeners_mutex);
  auto w = page_listeners.find(window);
  if (w == page_listeners.end()) return false;
  auto e = w->second.find(event);
  return e != w->second.end() && !e->second.empty();
}

void AppCore::forget_page_listeners(const std::string& window) {
  std::lock_guard lock(page_listeners_mutex);
  page_listeners.erase(window);
}

}  // namespace detail

// ---- Plugin ----

std::expected<void, std::string> Plugin::setup(App&, const Json&) { return {}; }
std::vector<std::string> Plugin::page_scripts() const { return {}; }

// ---- App ----

void App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->managed_mutex);
  if (!core_->managed.emplace(type, std::move(value)).second)
    fatal(detail::textf("a managed value of type {} is already registered", type.name()));
}

std::shared_ptr<void> App::state_erased(std::type_index type, bool required) const {
  std::lock_guard lock(core_->managed_mutex);
  auto it = core_->managed.find(type);
  if (it != core_->managed.end()) return it->second;
  if (required) fatal(detail::textf("no managed value of type {} is registered", type.name()));
  return nullptr;
}

Runtime& App::runtime() const { return *core_->runtime; }
const Context& App::context() const { return core_->context; }
bool App::headless() const { return core_->headless; }

void App::emit(std::string event, Json payload) const {
  core_->notify_listeners(Event{event, payload, {}});
  if (core_->gui) detail::gui_deliver_event(*core_, "", event, payload);
}

std::expected<void, std::string> App::emit_to(std::string_view window, std::string event, Json payload) const {
  if (!core_->gui || !detail::gui_has_window(*core_, window))
    return std::unexpected(detail::textf("window {} not found", window));
  detail::gui_deliver_event(*core_, window, event, payload);
  return {};
}

ListenerId App::listen(std::string event, EventHandler handler) const {
  ListenerId id = core_->next_listener++;
  std::lock_guard lock(core_->listeners_mutex);
  core_->listeners.push_back({id, std::move(event), {}, std::move(handler)});
  return id;
}

void App::unlisten(ListenerId id) const {
  std::lock_guard lock(core_->listeners_mutex);
  std::erase_if(core_->listeners, [id](const detail::Listener& l) { return l.id == id; });
}

ListenerId Window::listen(std::string event, EventHandler handler) const {
  ListenerId id = core_->next_listener++;
  std::lock_guard lock(core_->listeners_mutex);
  core_->listeners.push_back({id, std::move(event), label_, std::move(handler)});
  return id;
}

std::expected<void, std::string> App::set_menu(MenuBar menu) const {
  if (!core_->gui) return {};
  return detail::gui_set_menu(*core_, std::move(menu));
}

std::expected<Window, std::string> App::create_window(WindowOptions options) const {
  if (!core_->gui) return std::unexpected(std::string("no display: windows cannot be created"));
  std::string label = options.label;
  auto created = detail::gui_create_window(*core_, std::move(options));
  if (!created) return std::unexpected(created.error());
  return Window(core_, std::move(label));
}

std::optional<Window> App::get_window(std::string_view label) const {
  if (!core_->gui || !detail::gui_has_window(*core_, label)) return std::nullopt;
  return Window(core_, std::string(label));
}

std::vector<std::string> App::window_labels() const {
  if (!core_->gui) return {};
  return detail::gui_window_labels(*core_);
}

void App::exit(int code) const {
  if (core_->gui) detail::gui_request_exit(*core_, code);
}

void App::run(std::function<void(App&, const RunEvent&)> on_event) {
  core_->on_run = std::move(on_event);
  if (core_->gui) detail::gui_run(*this);
  if (core_->on_run) core_->on_run(*this, RunEvent{RunEvent::Kind::Exit, 0});
  std::fflush(nullptr);
  std::_Exit(0);
}

// ---- Builder ----

struct Builder::Impl {
  SetupHook setup;
  MenuHook menu_hook;
  InvokeHandler invoke;
  std::vector<std::shared_ptr<Plugin>> plugins;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> managed;
  bool dark_theme = false;

  std::expected<App, std::string> build(Context context, bool headless);
};

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::setup(SetupHook hook) {
  impl_->setup = std::move(hook);
  return *this;
}
Builder& Builder::on_menu_event(MenuHook hook) {
  impl_->menu_hook = std::move(hook);
  return *this;
}
Builder& Builder::plugin(std::shared_ptr<Plugin> plugin) {
  impl_->plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  impl_->invoke = std::move(handler);
  return *this;
}
Builder& Builder::prefer_dark_theme() {
  impl_->dark_theme = true;
  return *this;
}
void Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  for (const auto& [t, v] : impl_->managed)
    if (t == type) fatal(detail::textf("a managed value of type {} is already registered", type.name()));
  impl_->managed.emplace_back(type, std::move(value));
}

std::expected<App, std::string> Builder::build(Context context) {
  if (!impl_) return std::unexpected(std::string("the builder was already used"));
  auto impl = std::move(impl_);
  return impl->build(std::move(context), false);
}

std::expected<App, std::string> Builder::build_headless(Context context) {
  if (!impl_) return std::unexpected(std::string("the builder was already used"));
  auto impl = std::move(impl_);
  return impl->build(std::move(context), true);
}

std::expected<App, std::string> Builder::Impl::build(Context context, bool headless) {
  main_thread_id = std::this_thread::get_id();
  if (!headless && !gtk_init_check(nullptr, nullptr))
    return std::unexpected(std::string("cannot open the display"));
  if (!headless) startup_mark("gtk initialised");
  // Before the first window: a variant chosen later would redraw what is already shown.
  if (!headless && dark_theme) {
    if (GtkSettings* settings = gtk_settings_get_default())
      g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }

  std::shared_ptr<detail::AppCore> core(new detail::AppCore, release_core);
  core->context = std::move(context);
  core->headless = headless;
  core->runtime = std::make_unique<Runtime>();
  core->setup = std::move(setup);
  core->menu_hook = std::move(menu_hook);
  core->invoke = std::move(invoke);
  core->plugins.push_back(std::make_shared<EventPlugin>());
  core->plugins.push_back(std::make_shared<AppInfoPlugin>());
  core->plugins.push_back(std::make_shared<WindowPlugin>());
  for (auto& p : plugins) {
    if (core->find_plugin(p->name())) return std::unexpected(detail::textf("plugin {} is registered twice", p->name()));
    core->plugins.push_back(std::move(p));
  }
  for (auto& [type, value] : managed) core->managed.emplace(type, std::move(value));

  App app(core);
  if (!headless) {
    if (auto ok = detail::gui_init(*core); !ok) return std::unexpected(ok.error());
    startup_mark("web context ready");
  }
  for (const auto& p : core->plugins) {
    const Json& all = core->context.plugin_settings;
    Json settings = all.is_object() && all.contains(p->name()) ? all[p->name()] : Json();
    if (auto ok = p->setup(app, settings); !ok)
      return std::unexpected(detail::textf("plugin {} could not start: {}", p->name(), ok.error()));
  }

  if (!headless) {
    for (const auto& w : core->context.windows) {
      if (!w.create_at_start) continue;
      if (auto ok = detail::gui_create_window(*core, w, true); !ok)
        return std::unexpected(detail::textf("could not create window {}: {}", w.label, ok.error()));
    }
    startup_mark("windows created");
  }

  if (core->setup) {
    std::expected<void, std::string> ok;
    try {
      ok = core->setup(app);
    } catch (const std::exception& e) {
      return std::unexpected(detail::textf("setup hook failed: {}", e.what()));
    }
    // What the hook failed to install (its menus) the program cannot run without, and the windows
    // and threads it may have started cannot be handed back: the program stops here, as on a panic.
    if (!ok) stop_on_failed_setup(ok.error());
    startup_mark("setup done");
  }
  return app;
}

// ---- the call path ----

void dispatch_command(App& app, CommandCall call) {
  auto& core = *app.core();
  const std::string name = call.command;
  const auto& authority = core.context.authority;
  if (!authority) {
    call.responder.reject(detail::textf("Command {} not allowed by ACL", name));
    return;
  }
  try {
    if (auto refusal = authority->authorize(name, call.caller)) {
      call.responder.reject(*refusal);
      return;
    }
    if (!call.args.is_object()) call.args = Json::object();
    if (name.starts_with("plugin:")) {
      std::string_view rest = std::string_view(name).substr(7);
      auto bar = rest.find('|');
      std::string_view plugin_name = rest.substr(0, bar);
      std::string_view command;
      if (bar != std::string_view::npos) {
        command = rest.substr(bar + 1);
        command = command.substr(0, command.find('|'));
      }
      if (auto plugin = core.find_plugin(plugin_name)) {
        if (plugin->handle(app, command, call)) return;
      }
    } else if (core.invoke) {
      if (core.invoke(app, call)) return;
    }
    call.responder.reject(detail::textf("Command {} not found", name));
  } catch (...) {
    // The exception's text may carry the call's data: the page learns only that it failed. The name
    // is the page's choice: escaped, it cannot forge lines of the log.
    std::fprintf(stderr, "command %s failed with an exception\n", detail::printable_name(name).c_str());
    call.responder.reject(detail::textf("Command {} failed", name));
  }
}

std::string origin_of(std::string_view url) {
  GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return {};
  std::string out;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  if (scheme && host && *host) {
    std::string s = scheme, h = host;
    for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
    for (auto& c : h) c = static_cast<char>(g_ascii_tolower(c));
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    out = s + "://" + h;
    int port = g_uri_get_port(uri);
    bool default_port = port < 0 || (s == "http" && port == 80) || (s == "https" && port == 443);
    if (!default_port) out += ":" + std::to_string(port);
  }
  g_uri_unref(uri);
  return out;
}

Caller make_caller(std::string window, std::string url) {
  Caller c;
  c.window = window;
  c.webview = std::move(window);
  c.origin = origin_of(url);
  c.url = std::move(url);
  c.local = c.origin == app_origin;
  return c;
}

// ---- the main thread ----

bool on_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

void run_on_main(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(data);
        try {
          (*f)();
        } catch (...) {
          std::fprintf(stderr, "work on the main thread failed\n");
        }
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace fw
