// The program under an X server: the real binary opens its main window, and a page of the real
// builder configuration calls agent_state and gets the snapshot.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "context/app_context.hpp"
#include "framework/app.hpp"
#include "setup.hpp"
#include "state_test_pages.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path fresh_home(const std::string& name) {
  fs::path root = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  return root;
}

void point_folders_at(const fs::path& root) {
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::unsetenv("VELQUIN_API_KEY");
}

// Whether a window with exactly this name is somewhere below `window`.
bool has_window_named(Display* display, Window window, const std::string& name) {
  char* found = nullptr;
  if (XFetchName(display, window, &found) && found != nullptr) {
    bool same = name == found;
    XFree(found);
    if (same) return true;
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return false;
  bool below = false;
  for (unsigned int i = 0; i < count && !below; ++i) below = has_window_named(display, children[i], name);
  if (children != nullptr) XFree(children);
  return below;
}

bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(ProgramGui, OpensItsMainWindowTitledAfterTheProduct) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "no X server at DISPLAY";
  fs::path root = fresh_home("velquin-gui-title");
  point_folders_at(root);

  std::string program = VELQUIN_UPLOADER_PATH;
  std::vector<char*> argv{program.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  bool shown = wait_for(
      [&] { return has_window_named(display, DefaultRootWindow(display), "Velquin Tessara Uploader"); },
      std::chrono::seconds(60));
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  XCloseDisplay(display);
  EXPECT_TRUE(shown);
  fs::remove_all(root);
}

// Runs in a child process: the event loop ends the process.
[[noreturn]] void run_page_that_calls_agent_state() {
  fs::path root = fresh_home("velquin-gui-page");
  point_folders_at(root);
  ::alarm(60);  // a page that never answers fails the test instead of hanging it
  fw::Builder builder = velquin::configure_builder();
  auto app = builder.build(velquin::generate_app_context(velquin_test::state_pages()));
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
    std::_Exit(2);
  }
  fw::App handle = *app;
  std::string endpoint = (root / "data" / "io.velquin.tessarasync" / "mcp" / "endpoint.json").string();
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

}  // namespace
