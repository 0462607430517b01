// Under a display: pages in the windows `agent` and `main` ask for the file picker. The agent's call
// must be refused with the authority's text before any plugin sees it; the main window's call,
// which its grant admits, shows that the recording plugin would have seen a call that got through.
// Exits 0 when both outcomes are as expected.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "context/app_context.hpp"
#include "context_test_pages.hpp"
#include "tests/support/private_home.hpp"

namespace {

// Stands in for the dialog plugin: every call that reaches it would have opened a dialog.
class RecordingDialog final : public fw::Plugin {
 public:
  std::string name() const override { return "dialog"; }
  bool handle(fw::App&, std::string_view command, fw::CommandCall& call) override {
    std::lock_guard lock(mutex);
    opened.push_back(call.caller.window + ":" + std::string(command));
    call.responder.resolve(nullptr);
    return true;
  }
  std::mutex mutex;
  std::vector<std::string> opened;
};

}  // namespace

int main() {
  const test_support::PrivateHome home("velquin-ctx-gui");
  home.use();
  auto context = velquin::build_app_context(ctxtest::pages());
  if (!context) {
    std::fprintf(stderr, "context: %s\n", context.error().c_str());
    return 1;
  }
  fw::Context framework_context = velquin::to_framework_context(std::move(*context));
  framework_context.windows.clear();  // the test opens its own two windows

  auto dialog = std::make_shared<RecordingDialog>();
  std::mutex outcomes_mutex;
  std::map<std::string, fw::Json> outcomes;

  auto app = fw::Builder()
                 .plugin(dialog)
                 .invoke_handler([&](fw::App& app, fw::CommandCall& call) {
                   if (call.command != "report_outcome") return false;
                   std::lock_guard lock(outcomes_mutex);
                   outcomes[call.caller.window] = call.args;
                   call.responder.resolve(nullptr);
                   if (outcomes.size() < 2) return true;
                   const fw::Json refused = {{"rejected", "Command plugin:dialog|open not allowed by ACL"}};
                   const fw::Json served = {{"resolved", nullptr}};
                   std::lock_guard dialog_lock(dialog->mutex);
                   const bool ok = outcomes["agent"] == refused && outcomes["main"] == served &&
                                   dialog->opened == std::vector<std::string>{"main:open"};
                   if (!ok) {
                     std::fprintf(stderr, "agent: %s\nmain: %s\ncalls reaching the dialog plugin: %zu\n",
                                  outcomes["agent"].dump().c_str(), outcomes["main"].dump().c_str(),
                                  dialog->opened.size());
                   }
                   app.exit(ok ? 0 : 1);
                   return true;
                 })
                 .setup([](fw::App& app) -> std::expected<void, std::string> {
                   for (const char* label : {"agent", "main"}) {
                     fw::WindowOptions options;
                     options.label = label;
                     options.title = label;
                     options.url = "index.html";
                     if (auto window = app.create_window(options); !window) return std::unexpected(window.error());
                   }
                   return {};
                 })
                 .build(std::move(framework_context));
  if (!app) {
    std::fprintf(stderr, "build: %s\n", app.error().c_str());
    return 1;
  }
  // A page that never reports would otherwise keep the test waiting.
  std::thread([app = *app] {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::fputs("no outcome from the pages\n", stderr);
    fw::run_on_main([app] { app.exit(2); });
  }).detach();
  app->run([](fw::App&, const fw::RunEvent&) {});
}
