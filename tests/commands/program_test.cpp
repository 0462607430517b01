// The program's builder configuration, run headless: managed values, setup step, the call path to
// the dispatcher, and the exit handler.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <future>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "framework/app.hpp"
#include "framework/shell.hpp"
#include "mcp/state/state.hpp"
#include "setup.hpp"
#include "sync/session.hpp"
#include "tests/support/private_home.hpp"

namespace {

class AllowEverything : public fw::CommandAuthority {
 public:
  std::optional<std::string> authorize(std::string_view, const fw::Caller&) const override { return std::nullopt; }
};

struct Answer {
  bool resolved = false;
  fw::Json value;
};

Answer call(fw::App& app, std::string name, fw::Json args) {
  std::promise<Answer> promise;
  auto future = promise.get_future();
  auto shared = std::make_shared<std::promise<Answer>>(std::move(promise));
  fw::dispatch_command(app, fw::CommandCall{std::move(name), std::move(args), fw::make_caller("main", "app://localhost/"),
                                            fw::Responder([shared](bool ok, fw::Json v) {
                                              shared->set_value({ok, std::move(v)});
                                            })});
  return future.get();
}

// The threads of this process now.
std::size_t threads_alive() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The heartbeat, the sweep and the ticker read the session directory that exit removes: the exit
// handler ends them, so that once the application is gone no thread of it is left.
TEST(Program, ExitLeavesNoThreadOfTheProgramBehind) {
  namespace fs = std::filesystem;
  const test_support::PrivateHome home("velquin-threads");
  home.use();
  velquin::SESSION_DIR.reset_for_tests();
  // A sanitizer's runtime starts a thread of its own with the first one the program starts.
  std::thread([] {}).join();
  const std::size_t before = threads_alive();
  {
    fw::Context context;
    context.authority = std::make_shared<AllowEverything>();
    auto app = velquin::configure_builder().build_headless(std::move(context));
    ASSERT_TRUE(app.has_value()) << app.error();
    ASSERT_TRUE(velquin::SESSION_DIR.get());
    EXPECT_GT(threads_alive(), before);
    velquin::on_run_event(*app, fw::RunEvent{fw::RunEvent::Kind::Exit, 0});
  }
  // Threads that ended on their own may take a moment to leave the list.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (threads_alive() > before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(threads_alive(), before);
  velquin::SESSION_DIR.reset_for_tests();
}

TEST(Program, HeadlessRunFromSetupToExit) {
  namespace fs = std::filesystem;
  const test_support::PrivateHome home("velquin-program");
  home.use();

  fw::Context context;
  context.authority = std::make_shared<AllowEverything>();
  auto app = velquin::configure_builder().build_headless(std::move(context));
  ASSERT_TRUE(app.has_value()) << app.error();
  ASSERT_TRUE(app->try_state<velquin::AppState>());
  ASSERT_TRUE(app->try_state<velquin::McpState>());

  // The setup step made this run's session directory with its heartbeat.
  ASSERT_TRUE(velquin::SESSION_DIR.get());
  fs::path session = *velquin::SESSION_DIR.get();
  EXPECT_EQ(session.parent_path(), home.data() / "io.velquin.tessarasync" / "sessions");
  EXPECT_TRUE(fs::is_directory(session / "staging"));

  auto state = call(*app, "agent_state", fw::Json::object());
  ASSERT_TRUE(state.resolved) << state.value.dump();
  EXPECT_EQ(state.value["endpoint_path"],
            (home.data() / "io.velquin.tessarasync" / "mcp" / "endpoint.json").string());
  EXPECT_EQ(state.value["mode"], "read_only");

  for (const char* name : {"Agent_state", "agent_state ", "agent-state"}) {
    auto unknown = call(*app, name, fw::Json::object());
    EXPECT_FALSE(unknown.resolved);
    EXPECT_EQ(unknown.value, "Command " + std::string(name) + " not found");
  }

  velquin::on_run_event(*app, fw::RunEvent{fw::RunEvent::Kind::Ready, 0});
  EXPECT_TRUE(fs::exists(session));
  velquin::on_run_event(*app, fw::RunEvent{fw::RunEvent::Kind::Exit, 0});
  EXPECT_FALSE(fs::exists(session));
}

// The desktop may take a while to start a viewer: "Open Debug Logs…" hands the log to it away from
// the thread that drives the windows, as the shell plugin does for pages.
TEST(Program, DebugLogsAreOpenedAwayFromTheWindowsThread) {
  namespace fs = std::filesystem;
  const test_support::PrivateHome home("velquin-debug-log");
  home.use();
  velquin::SESSION_DIR.reset_for_tests();
  ASSERT_TRUE(velquin::SESSION_DIR.set(home.root() / "sessions" / "s-1-2"));

  struct Opened {
    std::string target;
    bool on_windows_thread = true;
  };
  auto opened = std::make_shared<std::promise<Opened>>();
  fw::Context context;
  context.authority = std::make_shared<AllowEverything>();
  auto app = fw::Builder()
                 .plugin(fw::shell_plugin([opened](const std::string& target) -> std::expected<void, std::string> {
                   opened->set_value({target, fw::on_main_thread()});
                   return {};
                 }))
                 .build_headless(std::move(context));
  ASSERT_TRUE(app.has_value()) << app.error();
  velquin::on_menu_event(*app, fw::MenuEvent{"open-debug-logs", "main"});
  auto future = opened->get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const Opened seen = future.get();
  const fs::path log = home.home() / ".tessara" / "logs" / "s-1-2" / "uploader.log";
  EXPECT_EQ(seen.target, log.string());
  EXPECT_FALSE(seen.on_windows_thread);
  EXPECT_TRUE(fs::exists(log));  // there is always a file to show
  velquin::SESSION_DIR.reset_for_tests();
}

TEST(Program, HelpMenuHasFourItemsAndOneSeparator) {
  auto menu = velquin::application_menu();
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_EQ(menu[0].label, "Edit");
  EXPECT_EQ(menu[0].entries.size(), 8u);
  EXPECT_EQ(menu[1].label, "Help");
  std::string shown;
  for (const auto& entry : menu[1].entries)
    shown += entry.kind == fw::MenuEntry::Kind::Separator ? std::string("---\n") : entry.id + "=" + entry.label + "\n";
  EXPECT_EQ(shown,
            "show-help=Velquin Tessara Help\u2026\n---\nopen-debug-logs=Open Debug Logs\u2026\n"
            "open-agent-access=Agent access (BETA)\u2026\nopen-agent-log=Open Agent Activity Log\u2026\n");
}

}  // namespace
