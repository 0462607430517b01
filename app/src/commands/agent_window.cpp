/*
 * Opens the agent window beside the main one, shows the activity log in the desktop's text editor,
 * and registers a command for each. Placing the window is best effort: without a main window or a
 * known position it stays where the framework put it, and the call still succeeds. Showing the log
 * creates the file if needed, then looks up the editor and waits for it to exit, so that command
 * needs a blocking body.
 */
#include "commands/agent_window.hpp"

#include "commands/dispatcher.hpp"
#include "context/config.hpp"
#include "core/state.hpp"
#include "platform/process.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

namespace velquin {
namespace {

// GIO hands the caller its own reference to the GAppInfo, and this deleter gives it back.
// unique_ptr does not call it for null.
struct AppInfoUnref {
  void operator()(GAppInfo* info) const { g_object_unref(info); }
};

// Window positions are added as long long, because the sum could overflow an int, and are clamped
// here: 2147483640 + 32 becomes 2147483647.
int saturate(long long value) {
  if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

// The program the desktop opens text files with.
std::expected<std::string, std::string> text_editor() {
  // Null when no application is registered for plain text, which the next line turns into a null
  // executable.
  std::unique_ptr<GAppInfo, AppInfoUnref> info(g_app_info_get_default_for_type("text/plain", FALSE));
  const char* executable = info ? g_app_info_get_executable(info.get()) : nullptr;
  if (executable == nullptr || *executable == '\0')
    return std::unexpected(std::string("no application is set to open text files"));
  // The string belongs to info, which is released on return, so the name is copied out.
  return std::string(executable);
}

}  // namespace

// A scale of 1.5 gives 48; 1.3 gives 41.6, cut to 41.
int agent_window_offset(std::expected<double, std::string> scale_factor) {
  if (!scale_factor) return 32;
  double offset = std::trunc(*scale_factor * 32.0);
  // This and the two range tests must come before the cast: converting NaN or a value outside
  // int's range is undefined behaviour.
  if (std::isnan(offset)) return 0;
  if (offset >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (offset <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(offset);
}

std::expected<void, std::string> open_agent_window(const fw::App& app) {
  if (auto existing = app.get_window(agent_window_label)) {
    (void)existing->set_focus();
    return {};
  }
  fw::WindowOptions options;
  options.label = std::string(agent_window_label);
  options.title = std::string(agent_window_title);
  options.url = "index.html#agent";
  options.width = 500;
  options.height = 600;
  options.background_color = fw::Color{page_background.r, page_background.g, page_background.b, page_background.a};
  auto window = app.create_window(std::move(options));
  if (!window) return std::unexpected(window.error());

  if (auto main_window = app.get_window("main")) {
    if (auto position = main_window->outer_position()) {
      int offset = agent_window_offset(main_window->scale_factor());
      (void)window->set_position({saturate(static_cast<long long>(position->x) + offset),
                                  saturate(static_cast<long long>(position->y) + offset)});
    }
  }
  return {};
}

std::expected<void, std::string> show_audit_log(const std::filesystem::path& base) {
  std::filesystem::path folder = base / "mcp";
  std::filesystem::path path = folder / "audit.jsonl";
  std::error_code ec;
  // A folder that already exists is not an error.
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("could not create " + folder.string() + ": " + ec.message());
  // Creates an empty file if there is none and leaves existing entries alone, since nothing is
  // truncated. The mode 0600 applies only to a new file. With O_NOFOLLOW the call fails if
  // audit.jsonl is itself a symbolic link. Only the file's existence matters, so the descriptor is
  // closed at once.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("could not open " + path.string() + ": " + std::strerror(errno));
  ::close(fd);

  auto editor = text_editor();
  if (!editor) return std::unexpected("could not run the text editor: " + editor.error());
  const std::string& program = *editor;
  const std::string argument = path.string();
  // The editor keeps nothing of the program open: not its listener, not an agent's connection.
  const auto code = platform::run_program(program, {argument});
  // No value means the program could not be run; a value other than 0 means it ran and reported a
  // failure, and that message names the file to open by hand.
  if (!code) return std::unexpected("could not run " + program + ": " + code.error().message());
  if (*code != 0)
    return std::unexpected("could not open " + argument + " (" + program + " exited with " + std::to_string(*code) +
                           "). The file is there; open it by hand.");
  return {};
}

}  // namespace velquin

namespace velquin {

void register_window_commands(CommandTable& table) {
  table.set("open_agent_window", BlockingBody([](CommandInput& in) -> CommandResult {
              if (!in.app) return reject_text("no window is available");
              if (auto opened = open_agent_window(*in.app); !opened) return reject_text(opened.error());
              return nullptr;
            }));
  // Needs no application object, since the editor is a separate process.
  table.set("open_agent_log", BlockingBody([](CommandInput&) -> CommandResult {
              auto base = resolve_app_data_dir();
              if (!base) return reject_text("could not resolve the application data directory: " + base.error());
              if (auto shown = show_audit_log(*base); !shown) return reject_text(shown.error());
              return nullptr;
            }));
}

}  // namespace velquin
