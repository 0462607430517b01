// The application's GTK side: the web context, the loop, exit and the delivery of events.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>

#include "framework/detail/gui.hpp"
#include "framework/detail/text.hpp"
#include "framework/trace.hpp"

namespace fw::detail {

AssetTable page_script_files();

std::string page_script(std::string_view name) {
  static const AssetTable table = page_script_files();
  auto text = table.get(name);
  if (!text) {
    std::fprintf(stderr, "the framework's page script %.*s is missing\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  static constexpr std::pair<std::string_view, const char*> names[] = {
      {"@HANDLER@", bridge_handler}, {"@GLOBAL@", bridge_global}, {"@TAG@", bridge_tag}, {"@DELIVER@", bridge_deliver}};
  std::string script = std::move(*text);
  for (const auto& [placeholder, value] : names) {
    const std::string_view replacement(value);
    for (auto at = script.find(placeholder); at != std::string::npos;
         at = script.find(placeholder, at + replacement.size())) {
      script.replace(at, placeholder.size(), replacement);
    }
  }
  return script;
}

Gui::~Gui() {
  if (context) g_object_unref(context);
}

WindowState* Gui::find(std::string_view label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

WindowState* Gui::find(WebKitWebView* view) {
  for (auto& [label, w] : windows)
    if (w->view == view) return w.get();
  return nullptr;
}

Gui& gui_of(AppCore& core) { return *core.gui; }

App app_of(AppCore& core) { return App(core.gui->core.lock()); }

void register_app_scheme(AppCore& core, WebKitWebContext* context);  // gui_scheme.cpp

namespace {

// Folders of the persistent web views' data: local storage, cookies, caches.
std::string data_folder(const std::string& base, const std::string& identifier) {
  std::string name = identifier.empty() ? std::string(g_get_prgname() ? g_get_prgname() : "fw") : identifier;
  gchar* path = g_build_filename(base.c_str(), name.c_str(), "webview", nullptr);
  std::string out = path;
  g_free(path);
  return out;
}

// The application whose exit handler runs when the display goes away (one per process).
std::weak_ptr<AppCore> display_owner;

// Xlib calls this when the connection to the X server breaks, and ends the process when it returns;
// GTK's own handler ends it at once. The exit handler needs no display: it runs first.
int on_display_lost(Display*) {
  static std::atomic<bool> lost{false};
  if (!lost.exchange(true)) {
    std::fprintf(stderr, "the connection to the display was lost\n");
    if (auto core = display_owner.lock(); core && core->on_run) {
      guard("the exit event", [&core] {
        App app(core);
        core->on_run(app, RunEvent{RunEvent::Kind::Exit, 1});
      });
    }
  }
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

std::expected<void, std::string> gui_init(AppCore& core) {
  auto gui = std::make_shared<Gui>();
  // The core owns the GUI: the GUI only refers back to it.
  gui->core = core.weak_from_this();
  core.gui = gui;

  // A page's garbage collection marks on one thread. By default every collection in a page's
  // process wakes a marker thread per core; the pages here hold small heaps that one thread marks
  // as fast, and a window at rest that polls its core every second would otherwise keep waking
  // them all. Set before the first page's process starts (it inherits the environment), on the
  // main thread while no other thread reads the environment; a value already set is kept.
  g_setenv("JSC_numberOfGCMarkers", "1", FALSE);

  const std::string data = data_folder(g_get_user_data_dir(), core.context.identifier);
  const std::string cache = data_folder(g_get_user_cache_dir(), core.context.identifier);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  gui->context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(gui->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  // SIGINT, SIGTERM and SIGHUP (the terminal or the session ending) end the program the same way as
  // closing its last window, also when they come while the application is still being built: the
  // loop handles them once it runs.
  auto on_signal = [](gpointer data) -> gboolean {
    guard("a termination signal", [data] { gui_request_exit(*static_cast<AppCore*>(data), 0); });
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGINT, on_signal, &core);
  g_unix_signal_add(SIGTERM, on_signal, &core);
  g_unix_signal_add(SIGHUP, on_signal, &core);
  display_owner = gui->core;
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(on_display_lost);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(gui->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  register_app_scheme(core, gui->context);
  if (startup_trace_on()) {
    g_signal_connect(gui->context, "initialize-web-extensions",
                     G_CALLBACK(+[](WebKitWebContext*, gpointer) { startup_mark("web process starting"); }), nullptr);
  }

  gui->world_script = page_script("/bridge_world.js");
  gui->page_script = page_script("/bridge_page.js");
  for (const auto& p : core.plugins)
    for (auto& s : p->page_scripts()) gui->plugin_scripts.push_back(std::move(s));
  return {};
}

bool gui_has_window(AppCore& core, std::string_view label) {
  std::string l(label);
  return call_on_main([&core, l] { return core.gui && core.gui->find(l) != nullptr; });
}

std::vector<std::string> gui_window_labels(AppCore& core) {
  return call_on_main([&core] {
    std::vector<std::string> out;
    for (const auto& [label, w] : core.gui->windows) out.push_back(label);
    return out;
  });
}

void deliver_to_window(AppCore& core, WindowState& w, const std::string& name, const Json& payload) {
  if (!w.options.command_bridge || w.committed_origin != app_origin) return;
  if (!core.page_listens(w.label, name)) return;
  Json message = {{bridge_tag, "event"}, {"event", name}, {"payload", payload}};
  std::string script;
  try {
    script = std::string(bridge_deliver) + "(" + Json(message.dump()).dump() + ")";
  } catch (const Json::exception&) {
    // A text of the payload is not UTF-8: the page misses this event, and nothing else.
    std::fprintf(stderr, "event %s could not be written for the page\n", name.c_str());
    return;
  }
  // An event crosses as the text of a script, copied by WebKit; with no callback, no JavaScript
  // value comes back to us to be kept or read in the wrong context. Main thread only.
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, bridge_world, nullptr, nullptr, nullptr, nullptr);
}

void gui_deliver_event(AppCore& core, std::string_view window, const std::string& name, const Json& payload) {
  auto weak = core.gui->core;
  run_on_main([weak, label = std::string(window), name, payload] {
    auto c = weak.lock();
    if (!c || !c->gui) return;
    if (label.empty()) {
      for (auto& [l, w] : c->gui->windows) deliver_to_window(*c, *w, name, payload);
    } else if (auto* w = c->gui->find(label)) {
      deliver_to_window(*c, *w, name, payload);
    }
  });
}

void gui_request_exit(AppCore& core, int code) {
  auto weak = core.gui->core;
  run_on_main([weak, code] {
    auto c = weak.lock();
    if (!c || !c->gui || c->gui->exit_requested) return;
    c->gui->exit_requested = true;
    c->gui->exit_code = code;
    if (c->gui->loop_running) gtk_main_quit();
  });
}

void schedule_exit_check(AppCore& core) {
  Gui& gui = *core.gui;
  if (gui.exit_check) return;
  gui.exit_check = g_idle_add(
      [](gpointer data) -> gboolean {
        auto& c = *static_cast<AppCore*>(data);
        c.gui->exit_check = 0;
        guard("the check for a visible window", [&c] {
          for (const auto& [label, w] : c.gui->windows)
            if (gtk_widget_get_visible(w->window)) return;
          gui_request_exit(c, 0);
        });
        return G_SOURCE_REMOVE;
      },
      &core);
}

void gui_run(App& app) {
  AppCore& core = *app.core();
  Gui& gui = *core.gui;

  if (core.on_run) {
    run_on_main([&core] {
      App handle = app_of(core);
      if (core.on_run && !core.gui->exit_requested) core.on_run(handle, RunEvent{RunEvent::Kind::Ready, 0});
    });
  }
  if (!gui.exit_requested) {
    // A program whose start-up windows are all hidden has nothing to keep it open either.
    schedule_exit_check(core);
    gui.loop_running = true;
    startup_mark("loop entered");
    gtk_main();
    gui.loop_running = false;
  }
  const int code = gui.exit_code;
  if (core.on_run) {
    try {
      core.on_run(app, RunEvent{RunEvent::Kind::Exit, code});
    } catch (...) {
      std::fprintf(stderr, "the exit handler failed\n");
    }
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

std::expected<void, std::string> gui_set_menu(AppCore& core, MenuBar menu) {
  return call_on_main([&core, menu = std::move(menu)]() mutable -> std::expected<void, std::string> {
    Gui& gui = *core.gui;
    gui.menu = std::move(menu);
    for (auto& [label, w] : gui.windows) {
      if (!w->options.menu_bar) continue;
      if (w->menu_bar) gtk_widget_destroy(w->menu_bar);
      w->menu_bar = build_menu_bar(core, *w);
      if (w->menu_bar) {
        gtk_box_pack_start(GTK_BOX(w->box), w->menu_bar, FALSE, FALSE, 0);
        gtk_box_reorder_child(GTK_BOX(w->box), w->menu_bar, 0);
        gtk_widget_show_all(w->menu_bar);
      }
    }
    return {};
  });
}

}  // namespace fw::detail
