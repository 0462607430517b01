// What the tests under an X server share: windows found by their exact name on the X server of
// DISPLAY, waiting for a condition, and a run of the real program in a private home.
#pragma once

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/private_home.hpp"

namespace state_test {

// Asks `condition` every 100 ms until it holds or `limit` has passed.
inline bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

// The process that owns a window, as its toolkit announced it; 0 when unknown.
inline unsigned long window_pid(Display* display, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long pid = 0;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                         &type, &format, &items, &after, &data) == Success &&
      data != nullptr) {
    if (items == 1 && format == 32) pid = *reinterpret_cast<unsigned long*>(data);
    XFree(data);
  }
  return pid;
}

// The first window of that name below `window` (of process `pid` when it is not 0), or 0.
inline Window find_window_named(Display* display, Window window, const std::string& name, unsigned long pid = 0) {
  char* found = nullptr;
  if (XFetchName(display, window, &found) && found != nullptr) {
    bool same = name == found && (pid == 0 || window_pid(display, window) == pid);
    XFree(found);
    if (same) return window;
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
  Window below = 0;
  for (unsigned int i = 0; i < count && below == 0; ++i) below = find_window_named(display, children[i], name, pid);
  if (children != nullptr) XFree(children);
  return below;
}

// Whether a window of that name (of process `pid` when it is not 0) is shown now; false without an
// X server.
inline bool window_is_shown(const std::string& name, unsigned long pid = 0) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  bool shown = find_window_named(display, DefaultRootWindow(display), name, pid) != 0;
  XCloseDisplay(display);
  return shown;
}

// Asks the window of that name (of process `pid` when it is not 0) to close, as a window manager's
// close button does.
inline bool close_window_named(const std::string& name, unsigned long pid = 0) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  Window window = find_window_named(display, DefaultRootWindow(display), name, pid);
  if (window != 0) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
  }
  XCloseDisplay(display);
  return window != 0;
}

// One run of velquin_uploader in a private home, its standard error in a file beside it.
class ProgramRun {
 public:
  explicit ProgramRun(const std::string& name) : home_(name) {}
  ~ProgramRun() {
    if (pid_ > 0) stop();
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  const test_support::PrivateHome& home() const { return home_; }
  std::filesystem::path app_data() const { return home_.data() / "io.velquin.tessarasync"; }
  std::filesystem::path logs() const { return home_.home() / ".tessara" / "logs"; }
  std::filesystem::path stderr_path() const { return home_.root() / "stderr.log"; }

  void start() {
    std::vector<std::string> env = home_.environment({"WEBKIT_DISABLE_COMPOSITING_MODE=1"});
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = VELQUIN_UPLOADER_PATH;
    std::vector<char*> argv{program.data(), nullptr};
    int started = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(started, 0);
  }

  // This run's session directory, once it exists.
  std::optional<std::filesystem::path> session() const {
    std::error_code ec;
    std::string prefix = "s-" + std::to_string(pid_) + "-";
    for (const auto& entry : std::filesystem::directory_iterator(app_data() / "sessions", ec))
      if (entry.path().filename().string().starts_with(prefix)) return entry.path();
    return std::nullopt;
  }

  // Whether its main window is shown.
  bool shown() const { return window_is_shown("Velquin Tessara Uploader", pid_); }

  pid_t pid() const { return pid_; }

  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // Waits for the program to end by itself; its exit status, or none when it did not end in time.
  std::optional<int> wait_for_end() {
    int status = 0;
    if (!wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) return std::nullopt;
    pid_ = -1;
    return status;
  }

  // SIGTERM once the event loop runs (its window is shown), then the exit status.
  int stop() {
    wait_for([this] { return shown(); });
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  test_support::PrivateHome home_;
  pid_t pid_ = -1;
};

}  // namespace state_test
