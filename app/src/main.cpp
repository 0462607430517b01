// velquin_uploader: configures the application builder, creates the generated context on its own
// thread, builds the application and hands the main thread to the window event loop.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/build_settings.hpp"
#include "context/app_context.hpp"
#include "framework/app.hpp"
#include "framework/trace.hpp"
#include "setup.hpp"
#include "velquin_frontend_assets.hpp"

int main() {
  // Test builds can mark the steps of the start on standard error, to measure where its time goes.
  if constexpr (velquin::build::testing) {
    if (const char* trace = std::getenv("VELQUIN_STARTUP_TRACE"); trace && *trace) fw::set_startup_trace(true);
  }
  fw::startup_mark("main");
  fw::Builder builder = velquin::configure_builder();
  fw::Context context = velquin::generate_app_context(velquin::frontend_assets());
  fw::startup_mark("context built");
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "error while running the application: %s\n", app.error().c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  app->run(velquin::on_run_event);
}
