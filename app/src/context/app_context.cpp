#include "context/app_context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "common/build_settings.hpp"
#include "context/permissions.hpp"

namespace velquin {

namespace {

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

// One line: the cause may come from a parser and must not break the line.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

[[noreturn]] void exit_with(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
  std::_Exit(101);
}

struct ThreadWork {
  std::function<std::expected<AppContext, std::string>()> build;
  std::optional<AppContext> context;
  std::string failure;
};

void* context_thread_main(void* raw) {
  auto& work = *static_cast<ThreadWork*>(raw);
  pthread_setname_np(pthread_self(), "app-context");
  try {
    auto built = work.build();
    if (built) {
      work.context.emplace(std::move(*built));
    } else {
      work.failure = std::move(built.error());
    }
  } catch (const std::bad_alloc&) {
    std::fputs("memory allocation failed while building the application context\n", stderr);
    std::abort();
  } catch (const std::exception& e) {
    work.failure = e.what();
  } catch (...) {
    work.failure = "unknown exception";
  }
  return nullptr;
}

}  // namespace

ContextTexts compiled_in_context_texts() { return {"http://localhost:5173/", build::version}; }

std::expected<AppContext, std::string> build_app_context(fw::AssetTable assets) {
  return build_app_context(std::move(assets), compiled_in_context_texts());
}

std::expected<AppContext, std::string> build_app_context(fw::AssetTable assets, const ContextTexts& texts) {
  auto configuration = build_app_config(texts.dev_url);
  if (!configuration) return std::unexpected(configuration.error());
  auto package = build_package_record(configuration->product_name.value_or(""), texts.version);
  if (!package) return std::unexpected(package.error());
  auto manifests = build_plugin_manifests();
  if (!manifests) return std::unexpected(manifests.error());
  auto grants = build_grant_table(*manifests);
  if (!grants) return std::unexpected(grants.error());
  auto authority = new_access_authority(std::move(*manifests), std::move(*grants));
  return AppContext{
      std::move(*configuration),
      std::move(assets),
      default_window_icon(),
      std::nullopt,
      std::move(*package),
      std::move(authority),
      std::nullopt,
  };
}

fw::Context to_framework_context(AppContext context) {
  fw::Context out;
  AppConfig& config = context.configuration;
  out.product_name = config.product_name.value_or("");
  out.version = config.version.value_or("");
  out.identifier = config.identifier;
  for (const WindowSettings& window : config.app_settings.windows) {
    fw::WindowOptions options;
    options.label = window.label;
    options.title = window.title;
    options.url = window.page.value;
    options.width = window.width;
    options.height = window.height;
    options.create_at_start = window.create_at_start;
    options.visible = window.visible;
    options.focused = window.focus;
    options.resizable = window.resizable;
    options.decorations = window.decorations;
    options.drag_drop = window.drag_drop_handling;
    if (const auto& c = window.background_color) options.background_color = fw::Color{c->r, c->g, c->b, c->a};
    out.windows.push_back(std::move(options));
  }
  if (const auto& csp = config.app_settings.security.csp)
    if (const auto* policy = std::get_if<std::string>(&*csp)) out.csp = *policy;
  out.assets = context.asset_table;
  if (context.window_icon) {
    const WindowIcon& icon = *context.window_icon;
    out.default_icon = fw::Icon{{icon.pixels.begin(), icon.pixels.end()}, icon.width, icon.height};
  }
  out.authority = std::move(context.access_authority);
  out.plugin_settings = fw::Json::object();
  for (auto& [name, settings] : config.plugins) out.plugin_settings[name] = std::move(settings);
  return out;
}

AppContext run_on_context_thread(std::function<std::expected<AppContext, std::string>()> build) {
  ThreadWork work{std::move(build), std::nullopt, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int error = pthread_attr_setstacksize(&attributes, context_stack_bytes);
  pthread_t thread{};
  if (error == 0) error = pthread_create(&thread, &attributes, context_thread_main, &work);
  pthread_attr_destroy(&attributes);
  if (error != 0) exit_with(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
  pthread_join(thread, nullptr);
  if (!work.context)
    exit_with("the generated application context panicked during its creation: " + one_line(work.failure));
  return std::move(*work.context);
}

fw::Context generate_app_context(fw::AssetTable assets) {
  ContextTexts texts = compiled_in_context_texts();
  // Test builds can break a compiled-in text to show what a failed build of the context does.
  if constexpr (build::testing) {
    if (const char* broken = std::getenv("VELQUIN_TEST_BREAK_CONTEXT"); broken && *broken) texts.version = broken;
  }
  return to_framework_context(
      run_on_context_thread([&] { return build_app_context(std::move(assets), texts); }));
}

}  // namespace velquin
