// The program's compiled-in configuration: identity, the window opened at start, the security
// settings of its pages, the front end's location, packaging and the plugins' settings.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/url.hpp"

namespace velquin {

inline constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: asset: http://asset.localhost; font-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.localhost; object-src 'none'; base-uri 'self'; frame-ancestors 'none'";

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

// The front end's page background (its theme's dark background colour): a window shows it from
// its first paint, so that it never flashes white before the page has loaded.
inline constexpr Rgba page_background{38, 38, 38, 255};

struct Position {
  double x = 0;
  double y = 0;
};

struct WorkAreaMargin {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct WindowEffects {
  std::vector<std::string> effects;
  std::optional<std::string> state;
  std::optional<double> radius;
  std::optional<Rgba> color;
};

enum class Theme { light, dark };
enum class TitleBarStyle { standard, transparent, overlay };
enum class BackgroundThrottling { disabled, suspend, throttle };
enum class ScrollBarStyle { standard, overlay };

// A page: an address, or a path inside the embedded front end.
struct WindowPage {
  enum class Kind { app_path, url } kind = Kind::app_path;
  std::string value = "index.html";
};

// Every field holds the framework's default unless the program sets it.
struct WindowSettings {
  std::string label = "main";
  bool create_at_start = true;
  WindowPage page;
  std::optional<std::string> user_agent;
  bool drag_drop_handling = true;
  bool center = false;
  std::optional<double> x;
  std::optional<double> y;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<std::variant<bool, WorkAreaMargin>> keep_inside_work_area;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title;
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<std::string> window_class_name;
  std::optional<Theme> theme;
  TitleBarStyle title_bar_style = TitleBarStyle::standard;
  std::optional<Position> macos_buttons_position;
  bool hidden_title = false;
  bool first_click_reaches_page = false;
  std::optional<std::string> macos_tabbing_id;
  std::optional<std::string> browser_process_args;
  bool shadow = true;
  std::optional<WindowEffects> window_effects;
  bool private_browsing = false;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  bool keyboard_zoom = false;
  bool browser_extensions = false;
  bool https_for_own_protocols = false;
  std::optional<bool> devtools;
  std::optional<Rgba> background_color;
  std::optional<BackgroundThrottling> background_throttling;
  bool script_execution_disabled = false;
  bool link_preview = true;
  bool input_accessory_view_disabled = false;
  std::optional<std::string> data_directory;
  std::optional<std::array<std::uint8_t, 16>> data_store_identifier;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::standard;
};

// A policy text, or sources by directive.
using PolicyValue = std::variant<std::string, std::map<std::string, std::vector<std::string>>>;

struct AssetProtocolSettings {
  bool enabled = false;
  std::vector<std::string> scope;
};

// How pages reach the core: directly, or through an isolation frame.
struct InvokePattern {
  enum class Kind { plain, isolation } kind = Kind::plain;
  std::string isolation_dir;
};

struct SecuritySettings {
  std::optional<PolicyValue> csp;
  std::optional<PolicyValue> development_csp;
  bool freeze_prototype = false;
  // Keeps the framework from adding the hashes of its injected scripts to the policy: a flag, or
  // the directives concerned.
  std::variant<bool, std::vector<std::string>> no_policy_extension = false;
  AssetProtocolSettings asset_protocol;
  InvokePattern pattern;
  std::vector<nlohmann::json> capabilities;
  std::optional<nlohmann::json> headers;
};

struct AppSettings {
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  std::optional<nlohmann::json> tray_icon;
  bool macos_private_api = false;
  bool global_page_interface = false;
  bool gtk_application_identity = false;
};

// Where the front end comes from when the program is built: an address, a folder or files.
struct FrontendLocation {
  enum class Kind { url, folder, files } kind = Kind::folder;
  std::vector<std::string> values;
};

struct BuildSettings {
  std::optional<UrlParts> dev_url;
  std::string dev_url_text;
  FrontendLocation frontend_dist;
  std::optional<std::string> dev_command;
  std::optional<std::string> build_command;
  std::optional<std::string> bundle_command;
  std::vector<std::string> features;
  bool prune_unused_commands = false;
};

struct WebviewRuntimeInstall {
  enum class Kind { skip, download_bootstrapper, embed_bootstrapper, offline_installer, fixed_runtime };
  Kind kind = Kind::download_bootstrapper;
  bool silent = true;
  std::string fixed_runtime_path;
};

struct BundleSettings {
  std::vector<std::string> icon;
  std::optional<std::vector<std::string>> side_programs;
  WebviewRuntimeInstall webview_runtime_install;
};

// Plugin name to its settings.
using PluginSettings = std::unordered_map<std::string, nlohmann::json>;

struct AppConfig {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;
  AppSettings app_settings;
  BuildSettings build;
  BundleSettings bundle;
  PluginSettings plugins;
};

// The configuration of this build. Fails only when a compiled-in text does not parse.
std::expected<AppConfig, std::string> build_app_config();
// The same from an explicit development address, so that its failure can be shown.
std::expected<AppConfig, std::string> build_app_config(std::string_view dev_url);

// The shell plugin's open scope: exactly the two help articles and the web app's laboratories page,
// over https; the plugin anchors it at both ends.
std::string open_scope_expression(std::string_view help_site, std::string_view help_article_prefix,
                                  std::string_view webapp_root);

// "scheme://host[:port]" of the web app's root address.
std::expected<std::string, std::string> web_app_origin(std::string_view webapp_root);

}  // namespace velquin
