#include "context/config.hpp"

#include "common/build_settings.hpp"

namespace velquin {

namespace {

constexpr std::string_view development_url = "http://localhost:5173/";

std::string escape_regex(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    if (std::string_view(".^$|?*+()[]{}\\").find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string host_of(std::string_view address) {
  const auto parts = parse_url(address);
  return parts ? parts->host : std::string(address);
}

}  // namespace

std::string open_scope_expression(std::string_view help_site, std::string_view help_article_prefix,
                                  std::string_view webapp_root) {
  return "(?:https://" + escape_regex(host_of(help_site)) + "/en/article/" + escape_regex(help_article_prefix) +
         "-(?:sync-copy|rest-api)|https://" + escape_regex(host_of(webapp_root)) +
         "/sections/quaydeck/laboratories)";
}

std::expected<std::string, std::string> web_app_origin(std::string_view webapp_root) {
  auto parts = parse_url(webapp_root);
  if (!parts) return std::unexpected("invalid web app address \"" + std::string(webapp_root) + "\": " + parts.error());
  return url_origin(*parts);
}

std::expected<AppConfig, std::string> build_app_config() { return build_app_config(development_url); }

std::expected<AppConfig, std::string> build_app_config(std::string_view dev_url) {
  AppConfig config;
  config.product_name = std::string(build::product_name);
  config.version = std::string(build::version);
  config.identifier = std::string(build::identifier);

  WindowSettings main_window;
  main_window.label = "main";
  main_window.page = {WindowPage::Kind::app_path, "index.html"};
  main_window.title = std::string(build::product_name);
  main_window.width = 500;
  main_window.height = 600;
  main_window.resizable = false;
  main_window.background_color = page_background;
  config.app_settings.windows.push_back(std::move(main_window));

  config.app_settings.security.csp = std::string(content_security_policy);

  auto parsed = parse_url(dev_url);
  if (!parsed) return std::unexpected("invalid development URL \"" + std::string(dev_url) + "\": " + parsed.error());
  config.build.dev_url = std::move(*parsed);
  config.build.dev_url_text = std::string(dev_url);
  config.build.frontend_dist = {FrontendLocation::Kind::folder, {"../dist"}};

  config.bundle.icon = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                        "icons/icon.ico"};
  config.bundle.side_programs = std::vector<std::string>{"binaries/velquin_sync", "binaries/velquin-mcp"};
  config.bundle.webview_runtime_install = {WebviewRuntimeInstall::Kind::download_bootstrapper, true, {}};

  nlohmann::json shell = nlohmann::json::object();
  shell["open"] = open_scope_expression(build::help_site, build::help_article_prefix, build::webapp_root);
  config.plugins.emplace("shell", std::move(shell));
  return config;
}

}  // namespace velquin
