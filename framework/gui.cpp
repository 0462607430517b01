// Placeholder of the GTK side until the web views land: the call path works, windows do not.
#include <cstdio>
#include <cstdlib>

#include "framework/detail/core.hpp"
#include "framework/dialog.hpp"
#include "framework/shell.hpp"

namespace fw {
namespace detail {
std::expected<void, std::string> gui_init(AppCore&) { return {}; }
std::expected<void, std::string> gui_create_window(AppCore&, WindowOptions) {
  return std::unexpected(std::string("windows are not available yet"));
}
bool gui_has_window(AppCore&, std::string_view) { return false; }
std::vector<std::string> gui_window_labels(AppCore&) { return {}; }
void gui_deliver_event(AppCore&, std::string_view, const std::string&, const Json&) {}
std::expected<void, std::string> gui_set_menu(AppCore&, MenuBar) { return {}; }
void gui_request_exit(AppCore&, int) {}
void gui_run(App& app) {
  auto core = app.core();
  if (core->on_run) core->on_run(app, RunEvent{RunEvent::Kind::Exit, 0});
  std::fflush(nullptr);
  std::_Exit(0);
}
}  // namespace detail

namespace {
std::unexpected<std::string> gone(const std::string& label) {
  return std::unexpected("window " + label + " not found");
}
}  // namespace
std::expected<void, std::string> Window::show() const { return gone(label_); }
std::expected<void, std::string> Window::hide() const { return gone(label_); }
std::expected<void, std::string> Window::unminimize() const { return gone(label_); }
std::expected<void, std::string> Window::set_focus() const { return gone(label_); }
std::expected<void, std::string> Window::request_attention() const { return gone(label_); }
std::expected<void, std::string> Window::close() const { return gone(label_); }
std::expected<bool, std::string> Window::is_visible() const { return gone(label_); }
std::expected<Position, std::string> Window::outer_position() const { return gone(label_); }
std::expected<void, std::string> Window::set_position(Position) const { return gone(label_); }
std::expected<double, std::string> Window::scale_factor() const { return gone(label_); }
std::expected<void, std::string> Window::set_icon(const Icon&) const { return gone(label_); }
std::expected<std::string, std::string> Window::url() const { return gone(label_); }
std::expected<void, std::string> Window::eval(std::string) const { return gone(label_); }
std::expected<void, std::string> Window::emit(std::string, Json) const { return gone(label_); }

std::shared_ptr<Plugin> dialog_plugin() {
  struct P : Plugin {
    std::string name() const override { return "dialog"; }
    bool handle(App&, std::string_view, CommandCall&) override { return false; }
  };
  return std::make_shared<P>();
}
void show_message(const App&, std::string, std::string) {}

std::expected<void, std::string> default_launcher(const std::string&) {
  return std::unexpected(std::string("not available yet"));
}
std::shared_ptr<Plugin> shell_plugin(Launcher) {
  struct P : Plugin {
    std::string name() const override { return "shell"; }
    bool handle(App&, std::string_view, CommandCall&) override { return false; }
  };
  return std::make_shared<P>();
}
std::expected<void, std::string> shell_open(const App&, const std::string&) {
  return std::unexpected(std::string("not available yet"));
}
}  // namespace fw
