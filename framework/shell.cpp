#include "framework/shell.hpp"

#include <cstdio>

#include <gio/gio.h>

#include "framework/args.hpp"
#include "framework/detail/core.hpp"
#include "framework/detail/gui.hpp"
#include "framework/detail/text.hpp"

namespace fw {

using detail::textf;

std::expected<OpenScope, std::string> OpenScope::compile(std::string_view expression) {
  RE2::Options options;
  options.set_log_errors(false);
  // The expression must match the whole address, whatever alternatives it holds.
  auto re = std::make_shared<const re2::RE2>("^(?:" + std::string(expression) + ")$", options);
  if (!re->ok()) return std::unexpected("the open scope does not compile: " + re->error());
  return OpenScope(std::move(re));
}

bool OpenScope::admits(std::string_view address) const { return re_ && RE2::FullMatch(address, *re_); }

std::expected<void, std::string> default_launcher(const std::string& target) {
  if (target.empty()) return std::unexpected(std::string("nothing to open"));
  std::string uri;
  if (g_uri_peek_scheme(target.c_str()) && !g_path_is_absolute(target.c_str())) {
    uri = target;
  } else {
    GFile* file = g_file_new_for_path(target.c_str());
    gchar* u = g_file_get_uri(file);
    uri = u;
    g_free(u);
    g_object_unref(file);
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string why = error ? error->message : "the desktop could not open it";
    if (error) g_error_free(error);
    return std::unexpected(why);
  }
  return {};
}

namespace {

class ShellPlugin final : public Plugin {
 public:
  explicit ShellPlugin(Launcher launcher) : launcher_(std::move(launcher)) {}

  std::string name() const override { return "shell"; }

  std::expected<void, std::string> setup(App&, const Json& settings) override {
    if (settings.is_null()) return {};
    if (!settings.is_object()) return std::unexpected(std::string("the shell plugin's settings are not an object"));
    auto open = settings.find("open");
    if (open == settings.end() || open->is_null()) return {};
    if (!open->is_string()) return std::unexpected(std::string("the shell plugin's open scope is not an expression"));
    auto scope = OpenScope::compile(open->get<std::string>());
    if (!scope) return std::unexpected(scope.error());
    scope_ = std::move(*scope);
    return {};
  }

  bool handle(App& app, std::string_view command, CommandCall& call) override {
    if (command != "open") return false;
    auto path = arg<std::string>(call, "path");
    if (!path) return call.responder.reject(path.error()), true;
    if (auto with = call.args.find("with"); with != call.args.end() && !with->is_null())
      return call.responder.reject(std::string("the program to open with is the desktop's choice")), true;
    if (!scope_ || !scope_->admits(*path))
      return call.responder.reject(textf("the open scope does not admit {}", Json(*path).dump())), true;
    // The desktop may take a moment to start a program: not on the main thread.
    app.runtime().spawn_blocking(
        [launcher = launcher_, target = *path, responder = std::move(call.responder)]() mutable {
          auto launched = launcher(target);
          if (launched)
            responder.resolve(nullptr);
          else
            responder.reject(launched.error());
        },
        "shell open");
    return true;
  }

  std::vector<std::string> page_scripts() const override { return {detail::page_script("/shell.js")}; }

  const Launcher& launcher() const { return launcher_; }

 private:
  Launcher launcher_;
  std::optional<OpenScope> scope_;
};

}  // namespace

std::shared_ptr<Plugin> shell_plugin(Launcher launcher) {
  if (!launcher) launcher = default_launcher;
  return std::make_shared<ShellPlugin>(std::move(launcher));
}

std::expected<void, std::string> shell_open(const App& app, const std::string& target) {
  if (auto plugin = std::dynamic_pointer_cast<ShellPlugin>(app.core()->find_plugin("shell")))
    return plugin->launcher()(target);
  return default_launcher(target);
}

}  // namespace fw
