// Looks for a window by its exact name on the X server of DISPLAY.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace state_test {

inline bool has_window_named(Display* display, Window window, const std::string& name) {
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

// Whether a window of that name is shown now; false without an X server.
inline bool window_is_shown(const std::string& name) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  bool shown = has_window_named(display, DefaultRootWindow(display), name);
  XCloseDisplay(display);
  return shown;
}

}  // namespace state_test
