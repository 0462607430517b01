// The program under an X server: the real binary opens its main window, and a page of the real
// builder configuration calls agent_state and gets the snapshot.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include <fstream>
#include <optional>

#include "commands/agent_window.hpp"
#include "common/build_settings.hpp"
#include "context/app_context.hpp"
#include "core/state.hpp"
#include "sync/session.hpp"
#include "framework/app.hpp"
#include "setup.hpp"
#include "state_test_pages.hpp"
#include "gui_support.hpp"

namespace {

namespace fs = std::filesystem;

using state_test::wait_for;

// The program's application is built in this process, on a private home that the process keeps
// until it exits.
const test_support::PrivateHome& use_private_home(const std::string& name) {
  static const test_support::PrivateHome home(name);
  home.use();
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  return home;
}

TEST(ProgramGui, OpensItsMainWindowTitledAfterTheProduct) {
  state_test::ProgramRun run("velquin-gui-title");
  run.start();
  const bool shown = wait_for([&] { return run.shown(); }, std::chrono::seconds(60));
  std::ifstream errors(run.stderr_path());
  EXPECT_TRUE(shown) << "running: " << run.running() << "; its standard error:\n" << errors.rdbuf();
}

// Runs in a child process: the event loop ends the process.
[[noreturn]] void run_page_that_calls_agent_state() {
  const auto& home = use_private_home("velquin-gui-page");
  ::alarm(60);  // a page that never answers fails the test instead of hanging it
  fw::Builder builder = velquin::configure_builder();
  auto app = builder.build(velquin::generate_app_context(velquin_test::state_pages()));
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
    std::_Exit(2);
  }
  fw::App handle = *app;
  std::string endpoint = (home.data() / "io.velquin.tessarasync" / "mcp" / "endpoint.json").string();
  handle.listen("state-test-answer", [handle, endpoint](const fw::Event& event) {
    const fw::Json& answer = event.payload;
    const fw::Json status = answer.value("status", fw::Json());
    bool snapshot = answer.value("ok", false) && status.is_object() && status.size() == 16 &&
                    status["enabled"] == false && status["mode"] == "read_only" && status["calls_today"] == 0 &&
                    status["endpoint_path"] == endpoint && status["pending"].is_null() &&
                    status["identity"]["lab_key_hint"].is_null();
    std::fprintf(stderr, "%s: %s\n", snapshot ? "snapshot" : "unexpected answer", answer.dump().c_str());
    std::fflush(stderr);
    handle.exit(0);
  });
  app->run(velquin::on_run_event);
}

TEST(ProgramGui, PageCallOfAgentStateAnswersTheSnapshot) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_page_that_calls_agent_state(), testing::ExitedWithCode(0),
              "snapshot: ");
}

// Builds the program's application in a child process and runs `act` on the main thread once the
// loop runs; `check` is asked every 100 ms until it gives a verdict, which ends the child through
// the program's exit handler.
[[noreturn]] void run_program_and_check(const std::string& name,
                                        const std::function<void(const test_support::PrivateHome&)>& prepare,
                                        std::function<void(fw::App&)> act,
                                        std::function<std::optional<std::string>(fw::App&)> check) {
  prepare(use_private_home(name));
  ::alarm(60);
  fw::Builder builder = velquin::configure_builder();
  auto app = builder.build(velquin::generate_app_context(velquin_test::state_pages()));
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
    std::_Exit(2);
  }
  struct Job {
    fw::App app;
    std::function<std::optional<std::string>(fw::App&)> check;
  };
  auto* job = new Job{*app, std::move(check)};
  fw::run_on_main([job, act = std::move(act)] {
    act(job->app);
    g_timeout_add(100, +[](gpointer data) -> gboolean {
      auto* j = static_cast<Job*>(data);
      auto verdict = j->check(j->app);
      if (!verdict) return G_SOURCE_CONTINUE;
      std::fprintf(stderr, "verdict: %s\n", verdict->c_str());
      std::fflush(stderr);
      j->app.exit(0);  // through the program's exit handler
      return G_SOURCE_REMOVE;
    }, job);
  });
  app->run(velquin::on_run_event);
}

std::vector<GtkWindow*> windows_titled(const std::string& title) {
  std::vector<GtkWindow*> found;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w != nullptr; w = w->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
    if (t != nullptr && title == t && gtk_widget_get_visible(GTK_WIDGET(w->data))) found.push_back(GTK_WINDOW(w->data));
  }
  g_list_free(all);
  return found;
}

// The message of the shown dialog with that title, once there is one.
std::optional<std::string> dialog_text(const std::string& title) {
  auto dialogs = windows_titled(title);
  if (dialogs.empty()) return std::nullopt;
  gchar* text = nullptr;
  g_object_get(dialogs.front(), "text", &text, nullptr);
  std::string shown = text != nullptr ? text : "";
  g_free(text);
  return shown;
}

TEST(ProgramGui, DebugLogsWithoutSessionShowTheRecordedReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      run_program_and_check(
          "velquin-gui-debug-logs",
          [](const test_support::PrivateHome& home) {
            fs::create_directories(home.data() / "io.velquin.tessarasync");
            std::ofstream(home.data() / "io.velquin.tessarasync" / "sessions") << "blocked";
          },
          [](fw::App& app) { velquin::on_menu_event(app, fw::MenuEvent{"open-debug-logs", "main"}); },
          [](fw::App&) -> std::optional<std::string> {
            auto text = dialog_text("Debug logs unavailable");
            if (!text) return std::nullopt;
            const std::string& shown = *text;
            const std::string* reason = velquin::SESSION_DIR_ERROR.get();
            std::string expected =
                "No debug log is being written, because this session has no private working directory.\n\n" +
                (reason ? *reason : std::string("?"));
            return std::string(reason && shown == expected ? "reason shown" : "wrong text: " + shown);
          }),
      testing::ExitedWithCode(0), "verdict: reason shown");
}

// Menus and dialogs around the dark pages are dark too: the program asks GTK for its dark variant
// before its first window.
TEST(ProgramGui, AsksGtkForItsDarkVariant) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      run_program_and_check(
          "velquin-gui-dark", [](const test_support::PrivateHome&) {}, [](fw::App&) {},
          [](fw::App&) -> std::optional<std::string> {
            gboolean dark = FALSE;
            g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
            return std::string(dark ? "dark" : "light");
          }),
      testing::ExitedWithCode(0), "verdict: dark");
}

TEST(ProgramGui, HelpMessageNamesSupportAndHelpSite) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      run_program_and_check(
          "velquin-gui-help", [](const test_support::PrivateHome&) {},
          [](fw::App& app) { velquin::on_menu_event(app, fw::MenuEvent{"show-help", "main"}); },
          [](fw::App&) -> std::optional<std::string> {
            auto text = dialog_text("Velquin Tessara Uploader Help");
            if (!text) return std::nullopt;
            const std::string& shown = *text;
            std::string expected = "For help, contact " + std::string(velquin::build::support_email) + "\nor see " +
                                   std::string(velquin::build::help_site);
            return std::string(shown == expected ? "help shown" : "wrong text: " + shown);
          }),
      testing::ExitedWithCode(0), "verdict: help shown");
}

TEST(ProgramGui, AgentWindowOpensOnceAndIsReusedOnASecondRequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      run_program_and_check(
          "velquin-gui-agent-window", [](const test_support::PrivateHome&) {},
          [](fw::App& app) {
            velquin::on_menu_event(app, fw::MenuEvent{"open-agent-access", "main"});
            velquin::on_menu_event(app, fw::MenuEvent{"open-agent-access", "main"});
          },
          [](fw::App& app) -> std::optional<std::string> {
            auto agents = windows_titled(std::string(velquin::agent_window_title));
            if (agents.empty()) return std::nullopt;
            int labelled = 0;
            for (const auto& label : app.window_labels()) labelled += label == "agent";
            int width = 0, height = 0;
            gtk_window_get_size(agents.front(), &width, &height);
            bool ok = agents.size() == 1 && labelled == 1 && width == 500 && height == 600;
            return std::string(ok ? "one agent window" : "windows: " + std::to_string(agents.size()) + " labelled " +
                                                             std::to_string(labelled) + " size " +
                                                             std::to_string(width) + "x" + std::to_string(height));
          }),
      testing::ExitedWithCode(0), "verdict: one agent window");
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto state = line.rfind(") ");
  return state != std::string::npos && line.size() > state + 2 && line[state + 2] == 'Z';
}

TEST(ProgramGui, ExitStopsTheRunningEngine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test's child runs this body again: it keeps the parent's file.
  if (std::getenv("STATE_TEST_ENGINE_PID_FILE") == nullptr) {
    fs::path file = fs::temp_directory_path() / ("velquin-gui-engine-pid-" + std::to_string(::getpid()));
    fs::remove(file);
    ::setenv("STATE_TEST_ENGINE_PID_FILE", file.c_str(), 1);
  }
  fs::path pid_file = std::getenv("STATE_TEST_ENGINE_PID_FILE");
  EXPECT_EXIT(
      run_program_and_check(
          "velquin-gui-engine",
          [](const test_support::PrivateHome& home) { std::ofstream(home.home() / "instrument.lic") << "licence"; },
          [](fw::App& app) {
            auto root = fs::path(std::getenv("HOME"));
            velquin::lock_app_state(*app.state<velquin::AppState>())->license_path = (root / "instrument.lic").string();
          },
          [](fw::App& app) -> std::optional<std::string> {
            auto state = velquin::lock_app_state(*app.state<velquin::AppState>());
            if (!state->engine_child || !state->engine_child->valid()) return std::nullopt;
            std::ofstream(std::getenv("STATE_TEST_ENGINE_PID_FILE")) << state->engine_child->pid();
            return std::string("engine running");
          }),
      testing::ExitedWithCode(0), "verdict: engine running");
  ::unsetenv("STATE_TEST_ENGINE_PID_FILE");
  pid_t engine = 0;
  std::ifstream(pid_file) >> engine;
  fs::remove(pid_file);
  ASSERT_GT(engine, 0);
  EXPECT_TRUE(wait_for([&] { return process_gone(engine); }, std::chrono::seconds(30)));
}

}  // namespace
