// Window settings, the window icon and the plain values windows are described with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fw {

// RGBA, 8 bits per channel, rows top first; exactly width * height * 4 bytes.
struct Icon {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Position {
  int x = 0;
  int y = 0;
};

struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// A script run in a window's pages before their own scripts.
struct InitScript {
  std::string source;
  // Pages it runs in, as WebKit URL patterns ("https://host/*"); empty: every page.
  std::vector<std::string> allow_urls;
};

// Lets a page without the command bridge send one kind of message to the core: what the page's
// top frame passes to `window.__FW_IPC__.emit(event, payload)` is invoked as
// "plugin:event|emit", but only while the top frame's origin is `origin`; like every call it must
// then pass the context's authority, and it reaches the core's listeners of `event` on that window
// only.
struct PageChannel {
  std::string event;
  std::string origin;  // "https://host[:port]"
};

// A certificate accepted for one host besides the system's trust store: for a test server on
// loopback.
struct ExtraCertificate {
  std::string host;
  std::string file;  // PEM
};

struct WindowOptions {
  std::string label;
  std::string title;
  // A path inside the app's embedded files ("index.html", "index.html#agent"), or an absolute
  // http(s) address.
  std::string url = "index.html";
  double width = 800;   // inner size, in logical pixels
  double height = 600;
  bool create_at_start = true;  // only read from the context's window list
  bool visible = true;
  bool focused = true;
  bool resizable = true;
  bool decorations = true;
  bool drag_drop = true;       // files dropped on the page reach it as fw://drag-* events
  bool menu_bar = true;        // shows the application menu
  bool command_bridge = true;  // pages of the app's origin may invoke commands and use events
  // Nothing the page stores (cookies, storage, cache) reaches the disk, and nothing of it outlives
  // the window: it has storage of its own, in memory.
  bool ephemeral = false;
  bool refuse_app_scheme = false;  // never navigate to the app's own pages
  // What the web view shows where the page draws nothing, and before the page has drawn at all.
  std::optional<Color> background_color;
  std::vector<InitScript> init_scripts;  // run in the main world of the top frame
  std::vector<PageChannel> channels;
  std::optional<ExtraCertificate> extra_certificate;  // only for an ephemeral window
};

}  // namespace fw
