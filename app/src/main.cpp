// velquin_uploader: builds the desktop application, creates its generated context on a thread with
// a large stack, and hands the main thread to the window event loop.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "common/build_settings.hpp"
#include "framework/app.hpp"
#include "setup.hpp"
#include VELQUIN_FRONTEND_HEADER

namespace {

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;
constexpr int panic_exit_code = 101;

[[noreturn]] void panic(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(panic_exit_code);
}

// Lets the app's own pages call every command until the generated context brings its grant tables.
class OwnPagesOnly : public fw::CommandAuthority {
 public:
  std::optional<std::string> authorize(std::string_view command, const fw::Caller& caller) const override {
    if (caller.local) return std::nullopt;
    return "Command " + std::string(command) + " not allowed by ACL";
  }
};

fw::Context build_app_context(fw::AssetTable assets) {
  fw::Context context;
  context.product_name = std::string(velquin::build::product_name);
  context.version = std::string(velquin::build::version);
  context.identifier = std::string(velquin::build::identifier);
  fw::WindowOptions main_window;
  main_window.label = "main";
  main_window.title = std::string(velquin::build::product_name);
  main_window.width = 500;
  main_window.height = 600;
  context.windows.push_back(std::move(main_window));
  context.assets = assets;
  context.authority = std::make_shared<OwnPagesOnly>();
  return context;
}

struct ContextJob {
  std::optional<fw::Context> context;
  bool panicked = false;
};

void* run_context_job(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  try {
    job->context.emplace(build_app_context(velquin::frontend_assets()));
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

// The generated context is built by deep code; it gets a thread of its own with an explicit 8 MiB
// stack, which the main thread joins before anything else happens.
fw::Context create_context() {
  pthread_attr_t attributes;
  pthread_t thread;
  ContextJob job;
  if (pthread_attr_init(&attributes) != 0) panic("unable to create thread with 8MiB stack");
  bool started = pthread_attr_setstacksize(&attributes, context_stack_size) == 0 &&
                 pthread_create(&thread, &attributes, run_context_job, &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) panic("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.panicked || !job.context) panic("the generated application context panicked during creation");
  return std::move(*job.context);
}

}  // namespace

int main() {
  fw::Builder builder = velquin::configure_builder();
  fw::Context context = create_context();
  auto app = builder.build(std::move(context));
  if (!app) panic("error while running the application: " + app.error());
  app->run(velquin::on_run_event);
}
