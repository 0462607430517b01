// What the tests under an X server share: windows found by their exact name on the X server of
// DISPLAY, waiting for a condition, and removing a scratch folder.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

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

// The web view's helper processes may still be writing below the folder for a moment after the
// program ended: whatever cannot be removed is left behind.
inline void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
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

}  // namespace state_test
