// The shell plugin ("plugin:shell|open"): opens an address or a path with the desktop's default
// handler, without a shell. Pages may open only what the open scope admits; the core may open
// anything.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "framework/app.hpp"

namespace fw {

// Hands one address or path to the desktop. Replaceable so that tests can see what is opened.
using Launcher = std::function<std::expected<void, std::string>(const std::string& target)>;

// Opens `target` with the desktop's default handler for its type (an address by its scheme, a
// path by its content type); no shell and no program named by the caller.
std::expected<void, std::string> default_launcher(const std::string& target);

// The expression of the shell plugin's settings ({"open": "<expression>"}), matched against the
// whole address.
class OpenScope {
 public:
  static std::expected<OpenScope, std::string> compile(std::string_view expression);
  bool admits(std::string_view address) const;

 private:
  explicit OpenScope(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
  std::shared_ptr<const re2::RE2> re_;
};

// The plugin; its open scope comes from its settings when the application is built (an expression
// that does not compile stops the program; without one, pages may open nothing).
std::shared_ptr<Plugin> shell_plugin(Launcher launcher = default_launcher);

// Opens a path or address for the core itself, not limited by the open scope; uses the launcher of
// the registered shell plugin (the default launcher when none is registered).
std::expected<void, std::string> shell_open(const App& app, const std::string& target);

}  // namespace fw
