// The GTK side of an application: windows, their web views and the shared web context. Touched on
// the main thread only. Internal to the framework.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/detail/core.hpp"
#include "framework/detail/guarded.hpp"

namespace fw::detail {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// The bridge's names on the page side, set here only. The framework's page scripts are written with
// the placeholders named beside each, which page_script() fills in.
inline constexpr const char* bridge_world = "fw-bridge";     // the relay's isolated script world
inline constexpr const char* bridge_handler = "fw";          // @HANDLER@: the core's message handler
inline constexpr const char* bridge_global = "__FW_IPC__";   // @GLOBAL@: the pages' shim on window
inline constexpr const char* bridge_tag = "__fw";            // @TAG@: marks the bridge's messages
inline constexpr const char* bridge_deliver = "__fwDeliver"; // @DELIVER@: the relay's entry for events

struct DropState {
  bool claimed = false;         // the drag offers files: the framework reports it, not the page
  bool entered = false;         // fw://drag-enter was sent
  bool awaiting_paths = false;  // data asked for the enter event
  bool dropping = false;        // data asked for the drop
  int x = 0, y = 0;             // last position, logical pixels of the web view
  guint leave_source = 0;       // a leave waiting to see whether a drop follows
};

struct WindowState {
  std::string label;
  WindowOptions options;
  bool app_page = false;  // its first page is one of the app's own
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menu_bar = nullptr;
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitUserContentManager> content;
  GObjectPtr<WebKitWebContext> own_context;  // an ephemeral window's storage of its own
  std::string pending_url;  // the first page, until the window has been mapped
  std::string committed_url;
  std::string committed_origin;
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  bool own_icon = false;
  DropState drop;
  std::weak_ptr<AppCore> core;
};

// The embedded files, each decompressed once for every request that asks for it: by the first
// request, or by the warm-up that runs while the first page's process starts. Any thread.
class DecompressedFiles {
 public:
  // The content as counted bytes (a new reference), or nothing when the entry is corrupt.
  GBytes* get(const EmbeddedFile& file);
  ~DecompressedFiles();

 private:
  struct Entry {
    std::once_flag once;
    GBytes* bytes = nullptr;
  };
  std::mutex mutex_;
  std::map<const EmbeddedFile*, std::unique_ptr<Entry>> entries_;
};

struct Gui {
  WebKitWebContext* context = nullptr;  // owned
  std::map<std::string, std::unique_ptr<WindowState>, std::less<>> windows;
  MenuBar menu;
  bool loop_running = false;
  bool exit_requested = false;
  int exit_code = 0;
  guint exit_check = 0;
  std::string world_script;   // the relay in the isolated world
  std::string page_script;    // window.__FW_IPC__ in the main world
  std::vector<std::string> plugin_scripts;
  std::shared_ptr<DecompressedFiles> files = std::make_shared<DecompressedFiles>();
  std::weak_ptr<AppCore> core;

  ~Gui();
  WindowState* find(std::string_view label);
  WindowState* find(WebKitWebView* view);
};

// The text of one of the framework's page scripts ("bridge_world.js", ...), its placeholders filled
// in with the bridge's names; fatal when missing.
std::string page_script(std::string_view name);

Gui& gui_of(AppCore& core);
App app_of(AppCore& core);

// The menus and drops of one window, set up when it is created.
GtkWidget* build_menu_bar(AppCore& core, WindowState& window);
void connect_drop(WindowState& window);
// Checks, soon, whether a visible window remains; ends the loop when none does.
void schedule_exit_check(AppCore& core);
// Sends an event to the page of one window when that page listens to it.
void deliver_to_window(AppCore& core, WindowState& window, const std::string& name, const Json& payload);

GdkPixbuf* pixbuf_of(const Icon& icon);  // a new reference

}  // namespace fw::detail
