#include "setup.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "commands/agent_window.hpp"
#include "core/background.hpp"
#include "common/build_settings.hpp"
#include "context/icon.hpp"
#include "core/credentials.hpp"
#include "commands/dispatcher.hpp"
#include "framework/dialog.hpp"
#include "framework/shell.hpp"
#include "framework/trace.hpp"
#include "mcp/state/discovery.hpp"
#include "platform/files.hpp"
#include "mcp/server/server.hpp"
#include "mcp/state/state.hpp"
#include "core/state.hpp"
#include "sync/engine_gate.hpp"
#include "sync/session.hpp"
#include "sync/supervisor.hpp"
#include "sync/sweep.hpp"

namespace velquin {
namespace {

constexpr int panic_exit_code = 101;

[[noreturn]] void panic(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::_Exit(panic_exit_code);
}

void print_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// A thread of default stack size owned by `threads`; a thread that cannot be started stops the
// program.
template <class F>
void spawn_owned(BackgroundThreads& threads, F body) {
  try {
    threads.start([body = std::move(body)](std::stop_token stop) mutable {
      try {
        body(stop);
      } catch (const std::exception& e) {
        print_line(std::string("background thread failed: ") + e.what());
      } catch (...) {
        print_line("background thread failed");
      }
    });
  } catch (const std::system_error&) {
    panic("failed to spawn thread");
  }
}

struct PixbufUnref {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
struct LoaderUnref {
  void operator()(GdkPixbufLoader* l) const { g_object_unref(l); }
};

// The mark as RGBA rows; nothing when the PNG does not decode.
std::optional<fw::Icon> decode_icon(std::span<const std::uint8_t> png) {
  std::unique_ptr<GdkPixbufLoader, LoaderUnref> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return std::nullopt;
  bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
  bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
  if (!written || !closed) return std::nullopt;
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (decoded == nullptr) return std::nullopt;
  std::unique_ptr<GdkPixbuf, PixbufUnref> pixbuf(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8) return std::nullopt;
  fw::Icon icon;
  icon.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf.get()));
  icon.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf.get()));
  auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf.get()));
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  icon.rgba.reserve(std::size_t{icon.width} * icon.height * 4);
  for (std::uint32_t row = 0; row < icon.height; ++row) {
    const guint8* start = pixels + row * stride;
    icon.rgba.insert(icon.rgba.end(), start, start + std::size_t{icon.width} * 4);
  }
  return icon;
}

}  // namespace

fw::MenuBar application_menu() {
  using fw::EditAction;
  using fw::MenuEntry;
  return {
      {"Edit",
       {MenuEntry::edit(EditAction::Undo), MenuEntry::edit(EditAction::Redo), MenuEntry::separator(),
        MenuEntry::edit(EditAction::Cut), MenuEntry::edit(EditAction::Copy), MenuEntry::edit(EditAction::Paste),
        MenuEntry::separator(), MenuEntry::edit(EditAction::SelectAll)}},
      {"Help",
       {MenuEntry::item("show-help", "Velquin Tessara Help\u2026"), MenuEntry::separator(),
        MenuEntry::item("open-debug-logs", "Open Debug Logs\u2026"),
        MenuEntry::item("open-agent-access", "Agent access (BETA)\u2026"),
        MenuEntry::item("open-agent-log", "Open Agent Activity Log\u2026")}},
  };
}

std::expected<void, std::string> setup_app(fw::App& app) {
  // The icon is decoded beside the steps before it, which do not need it: the window maps only
  // once this step returns. Its result is still taken, and acted on, in its place below.
  std::future<std::optional<fw::Icon>> decoding;
  try {
    decoding = std::async(std::launch::async, [] { return decode_icon(app_icon_png()); });
  } catch (const std::system_error&) {
    // No thread for it: decoded in its place instead.
  }

  // Each thread gets its own copy of what it reads: nothing global that exit tears down.
  BackgroundThreads& threads = *app.state<BackgroundThreads>();
  if (auto app_data = resolve_app_data_dir(); !app_data) {
    print_line("failed to resolve app data directory: " + app_data.error());
  } else if (auto session = init_session_dir(*app_data); !session) {
    print_line("failed to create session directory: " + session.error());
  } else {
    spawn_owned(threads, [session = *session](const std::stop_token& stop) { heartbeat_loop(stop, session); });
    spawn_owned(threads, [sessions = *app_data / "sessions", own = *session](const std::stop_token& stop) {
      sweep_abandoned_sessions(sessions, own, stop);
    });
  }

  fw::startup_mark("setup: session directory");
  spawn_owned(threads, [state = app.state<AppState>()](const std::stop_token& stop) {
    supervisor_ticker(stop, state, supervisor_interval);
  });
  start_credential_read(app.state<AppState>());
  fw::startup_mark("setup: threads started");
  mcp::restore_agent_access(app);
  fw::startup_mark("setup: agent access restored");

  auto icon = decoding.valid() ? decoding.get() : decode_icon(app_icon_png());
  if (!icon) panic("failed to load icon");
  if (auto main_window = app.get_window("main")) (void)main_window->set_icon(*icon);
  fw::startup_mark("setup: icon set");

  return app.set_menu(application_menu());
}

namespace {

void show_debug_log(const fw::App& app) {
  auto folder = session_logs_dir();
  if (!folder) {
    const std::string* reason = SESSION_DIR_ERROR.get();
    fw::show_message(app, "Debug logs unavailable",
                     "No debug log is being written, because this session has no private working directory.\n\n" +
                         (reason ? *reason : std::string("the session directory was never created")));
    return;
  }
  // The desktop may take a while to start the viewer: away from the thread that drives the windows,
  // as the shell plugin does for pages.
  app.runtime().spawn_blocking(
      [app, folder = *folder] {
        auto log = folder / "uploader.log";
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        // There is always a file to show, even before anything was logged.
        if (auto fd = platform::open_for_append(log, 0600)) ::close(*fd);
        (void)fw::shell_open(app, log.string());
      },
      "debug log");
}

void show_agent_log(const fw::App& app) {
  auto report = [app](const std::string& e) {
    print_line("could not open the agent activity log: " + e);
    fw::show_message(app, "Could not open the agent activity log", e);
  };
  auto base = resolve_app_data_dir();
  if (!base) return report("no application data directory: " + base.error());
  // The viewer is waited for: away from the thread that drives the windows.
  app.runtime().spawn_blocking(
      [base = *base, report] {
        if (auto shown = show_audit_log(base); !shown) report(shown.error());
      },
      "agent activity log");
}

}  // namespace

void on_menu_event(fw::App& app, const fw::MenuEvent& event) {
  if (event.id == "show-help") {
    fw::show_message(app, "Velquin Tessara Uploader Help",
                     "For help, contact " + std::string(build::support_email) + "\nor see " +
                         std::string(build::help_site));
  } else if (event.id == "open-debug-logs") {
    show_debug_log(app);
  } else if (event.id == "open-agent-access") {
    if (auto opened = open_agent_window(app); !opened) print_line("could not open the agent window: " + opened.error());
  } else if (event.id == "open-agent-log") {
    show_agent_log(app);
  }
}

void on_run_event(fw::App& app, const fw::RunEvent& event) {
  if (event.kind != fw::RunEvent::Kind::Exit) return;

  // The heartbeat, the sweep and the ticker end first: they read the session directory that this
  // handler removes, and the ticker would start an engine again.
  if (auto threads = app.try_state<BackgroundThreads>()) threads->stop();

  // The engine is stopped before anything of its working directory is removed.
  stop_engine_for_exit(*app.state<AppState>());

  // The server's stop signal goes out before the file that lets the bridge find it is deleted.
  std::optional<ServerHandle> server;
  if (auto agent = app.try_state<McpState>()) {
    auto guard = lock_agent_state(*agent);
    server = std::exchange(guard->server_handle, std::nullopt);
  }
  if (server) server->fire();

  if (auto app_data = resolve_app_data_dir()) mcp::delete_endpoint_file(*app_data);

  remove_session_dir();
}

fw::Builder configure_builder() {
  fw::Builder builder;
  builder.setup(setup_app)
      .on_menu_event(on_menu_event)
      .plugin(fw::dialog_plugin())
      .plugin(fw::shell_plugin())
      .manage<McpState>(new_mcp_state())
      .manage<AppState>(new_app_state())
      .manage<BackgroundThreads>(std::make_shared<BackgroundThreads>())
      .invoke_handler(invoke_handler())
      // The pages are dark whatever the desktop's theme: the menus, dialogs and pickers around them
      // follow, so that the program looks like one thing.
      .prefer_dark_theme();
  return builder;
}

}  // namespace velquin
