// What needs the display's one pointer and keyboard focus: native file drops, dragged from another
// program or inside a page, and keyboard shortcuts. Each test runs on a display of its own, whose
// pointer and focus nothing else moves.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gdk/gdkx.h>
#include <gio/gio.h>

#include "framework/paths.hpp"
#include "gui_harness.hpp"

namespace {

using fw::Json;
using namespace fwtest;

std::string write_file(const std::string& name, const std::string& text) {
  const std::string path = temp_dir() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// A window of another program that offers files to drag, as a file manager does; it shows at the
// top left corner of the display, and says on its standard output when a drag it gave has ended.
// Ends when the returned handle is dropped.
struct DragSource {
  GSubprocess* process = nullptr;
  GDataInputStream* out = nullptr;
  explicit DragSource(const std::vector<std::string>& paths) {
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
    g_subprocess_launcher_setenv(launcher, "FRONT_DRAG_SOURCE_AT", "0,0", TRUE);
    std::vector<const char*> argv{FW_DRAG_SOURCE};
    for (const auto& p : paths) argv.push_back(p.c_str());
    argv.push_back(nullptr);
    process = g_subprocess_launcher_spawnv(launcher, argv.data(), nullptr);
    g_object_unref(launcher);
    if (!process) return;
    out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process));
    gchar* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);  // "ready"
    g_free(line);
  }
  ~DragSource() {
    if (!process) return;
    g_subprocess_force_exit(process);
    g_subprocess_wait(process, nullptr, nullptr);
    g_object_unref(out);
    g_object_unref(process);
  }
  DragSource(const DragSource&) = delete;
  DragSource& operator=(const DragSource&) = delete;

  // Reads what the source says, the loop running meanwhile, until it says `wanted`; false when it
  // ends first or a minute passes.
  bool says(const std::string& wanted) {
    struct Read {
      bool done = false;
      std::optional<std::string> line;
    };
    for (;;) {
      // Shared with the callback, which may come after a wait that gave up.
      auto* read = new std::shared_ptr<Read>(std::make_shared<Read>());
      const auto seen = *read;
      g_data_input_stream_read_line_async(
          out, G_PRIORITY_DEFAULT, nullptr,
          [](GObject* stream, GAsyncResult* result, gpointer data) {
            auto* read = static_cast<std::shared_ptr<Read>*>(data);
            gchar* text = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(stream), result, nullptr, nullptr);
            if (text) (*read)->line = text;
            g_free(text);
            (*read)->done = true;
            delete read;
          },
          read);
      if (!pump_until([&] { return seen->done; }, 60s) || !seen->line) return false;
      if (*seen->line == wanted) return true;
    }
  }
};

// Runs xdotool with `args` while the loop goes on (the drag's target may be this very process);
// whether it ran to its end.
bool xdotool(const std::vector<std::string>& args) {
  std::vector<const gchar*> argv{"xdotool"};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  GSubprocess* process = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_NONE, nullptr);
  if (!process) return false;
  auto* ended = new std::shared_ptr<bool>(std::make_shared<bool>(false));
  const auto done = *ended;
  g_subprocess_wait_async(
      process, nullptr,
      [](GObject*, GAsyncResult*, gpointer data) {
        auto* ended = static_cast<std::shared_ptr<bool>*>(data);
        **ended = true;
        delete ended;
      },
      ended);
  const bool finished = pump_until([&] { return *done; }, 60s);
  const bool ok = finished && g_subprocess_get_successful(process);
  if (!finished) g_subprocess_force_exit(process);
  g_object_unref(process);
  return ok;
}

// Presses the pointer at `from` and moves it in steps to `to`, in display coordinates; lets go once
// `arrived` holds, that is once the target has seen the drag over it. A drag moves on only with the
// pointer: until then the pointer goes on moving, a pixel to and fro, as a hand does.
bool drag_pointer(std::pair<int, int> from, std::pair<int, int> to, const std::function<bool()>& arrived) {
  std::vector<std::string> moves = {"mousemove", "--sync", std::to_string(from.first), std::to_string(from.second),
                                    "mousedown", "1"};
  for (int step = 1; step <= 8; ++step) {
    moves.insert(moves.end(), {"mousemove", std::to_string(from.first + (to.first - from.first) * step / 8),
                               std::to_string(from.second + (to.second - from.second) * step / 8)});
  }
  if (!xdotool(moves)) return false;
  const auto until = std::chrono::steady_clock::now() + 60s;
  bool over = false;
  for (int wiggle = 0; !over && std::chrono::steady_clock::now() < until; ++wiggle) {
    if (!xdotool({"mousemove", std::to_string(to.first + wiggle % 2), std::to_string(to.second)})) break;
    over = pump_until(arrived, 100ms);
  }
  return xdotool({"mousemove", std::to_string(to.first), std::to_string(to.second), "mouseup", "1"}) && over;
}

// Where a web view's top left corner lies on the display.
std::pair<int, int> origin_of(WebKitWebView* view) {
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &x, &y);
  return {x, y};
}

// Waits until the view is shown where its window was placed, at `at` or below and right of it.
bool shown_at(WebKitWebView* view, std::pair<int, int> at) {
  return pump_until([&] {
    if (!gtk_widget_get_mapped(GTK_WIDGET(view))) return false;
    const auto [x, y] = origin_of(view);
    return x >= at.first && y >= at.second;
  });
}

// Waits until the page has drawn a frame since its last change.
const char* const next_frame = "await new Promise((drawn) => requestAnimationFrame(() => drawn())); return true;";

const char* const listen_to_drops =
    "window.drops = []; const ipc = window.__FW_IPC__; "
    "for (const name of ['fw://drag-enter', 'fw://drag-over', 'fw://drag-drop', 'fw://drag-leave']) "
    "await ipc.listen(name, (e) => window.drops.push([e.event, e.payload])); return true;";

// Files dragged from another program: the page learns where they are; a name that is not UTF-8
// comes in the page's form of paths, which gives back its exact bytes.
TEST(Drops, FilesFromAnotherProgramDeliverEnterAndDropWithTheirPaths) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"two plain names", {"first file.txt", "second.csv"}},
      {"a Latin-1 name beside a plain one", {"caf\xE9.txt", "run-7.raw"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebKitWebView* view = open_window("x-drop", "Drop target", "index.html");
    ASSERT_NE(view, nullptr);
    auto target = app().get_window("x-drop");
    ASSERT_TRUE(target->set_position({400, 100}));
    std::vector<std::string> paths;
    for (const auto& f : c.files) paths.push_back(write_file(f, "data of " + f));
    DragSource source(paths);
    ASSERT_TRUE(source.process);
    ASSERT_TRUE(shown_at(view, {400, 100}));
    ASSERT_TRUE(run_js(view, listen_to_drops));

    ASSERT_TRUE(drag_pointer({100, 50}, {620, 310}, [&] {
      auto v = run_js(view, "return window.drops.some(d => d[0] === 'fw://drag-over');");
      return v && *v == true;
    }));
    auto has_drop = [&] {
      auto v = run_js(view, "return window.drops.some(d => d[0] === 'fw://drag-drop');");
      return v && *v == true;
    };
    ASSERT_TRUE(pump_until(has_drop, 30s));
    auto drops = *run_js(view, "return window.drops.filter(d => d[0] !== 'fw://drag-over');");
    ASSERT_GE(drops.size(), 2u) << drops;
    Json page_paths = Json::array();
    for (const auto& p : paths) page_paths.push_back(fw::path_for_page(p));
    EXPECT_EQ(drops[0][0], "fw://drag-enter");
    EXPECT_EQ(drops[0][1]["paths"], page_paths);
    EXPECT_TRUE(drops[0][1]["position"]["x"].is_number_integer());
    EXPECT_EQ(drops.back()[0], "fw://drag-drop");
    ASSERT_EQ(drops.back()[1]["paths"], page_paths);
    EXPECT_TRUE(drops.back()[1]["position"]["y"].is_number_integer());
    for (std::size_t i = 0; i < paths.size(); ++i)
      EXPECT_EQ(fw::path_from_page(drops.back()[1]["paths"][i].get<std::string>()), paths[i]);
    close_window("x-drop");
    ASSERT_TRUE(pump_until([] { return !app().get_window("x-drop"); }));
  }
}

// A page dragging one of its own elements is no file drop, whatever data it gives the drag: the
// page handles it, and the core hears nothing.
TEST(Drops, APagesOwnDragIsNoFileDrop) {
  WebKitWebView* view = open_window("x-own-drag", "Own drag", "index.html");
  ASSERT_NE(view, nullptr);
  auto target = app().get_window("x-own-drag");
  ASSERT_TRUE(target->set_position({400, 100}));
  ASSERT_TRUE(shown_at(view, {400, 100}));
  ASSERT_TRUE(run_js(view, listen_to_drops));
  ASSERT_TRUE(run_js(view,
                     "const box = (id, left, colour) => { const d = document.createElement('div'); d.id = id; "
                     "d.style.cssText = `position:fixed;left:${left}px;top:20px;width:160px;height:160px;"
                     "background:${colour}`; document.body.appendChild(d); return d; };"
                     "const from = box('from', 20, '#c33'); from.draggable = true; const to = box('to', 260, '#3c3');"
                     "window.pageDrops = [];"
                     "from.addEventListener('dragstart', (e) => { e.dataTransfer.setData('text/uri-list', "
                     "'file:///etc/passwd'); e.dataTransfer.setData('text/plain', 'file:///etc/passwd'); });"
                     "window.overTarget = false;"
                     "to.addEventListener('dragover', (e) => { e.preventDefault(); window.overTarget = true; });"
                     "to.addEventListener('drop', (e) => { e.preventDefault(); "
                     "window.pageDrops.push(Array.from(e.dataTransfer.types).join(' ')); });"
                     "return true;"));
  ASSERT_TRUE(run_js(view, next_frame));
  const auto [x, y] = origin_of(view);
  ASSERT_TRUE(drag_pointer({x + 100, y + 100}, {x + 340, y + 100}, [&] {
    auto v = run_js(view, "return window.overTarget;");
    return v && *v == true;
  }));
  auto page_dropped = [&] {
    auto v = run_js(view, "return window.pageDrops.length;");
    return v && *v == 1;
  };
  EXPECT_TRUE(pump_until(page_dropped, 30s));
  pump_for(500ms);
  // The page had its own drop, with the list of addresses it offered.
  EXPECT_EQ(*run_js(view, "return window.pageDrops.map(t => t.split(' ').includes('text/uri-list'));"),
            Json::array({true}));
  EXPECT_EQ(*run_js(view, "return window.drops.map(d => d[0]);"), Json::array());
  close_window("x-own-drag");
}

// A name that is not UTF-8 cannot be written as JSON: whatever the page gets of such a drop, the
// failure ends inside the drop's handler and the program goes on answering.
TEST(Drops, AFileNameThatIsNotUtf8LeavesTheProgramAnswering) {
  WebKitWebView* view = open_window("x-bytes", "Drop target", "index.html");
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(app().get_window("x-bytes")->set_position({400, 100}));
  DragSource source({write_file("caf\xe9.txt", "latin-1 name")});
  ASSERT_TRUE(source.process);
  ASSERT_TRUE(shown_at(view, {400, 100}));
  ASSERT_TRUE(run_js(view, "window.events = 0; const ipc = window.__FW_IPC__; "
                           "for (const name of ['fw://drag-enter', 'fw://drag-drop', 'fw://drag-leave']) "
                           "await ipc.listen(name, () => { window.events += 1; }); return true;"));
  ASSERT_TRUE(drag_pointer({100, 50}, {620, 310}, [&] {
    auto v = run_js(view, "return window.events;");
    return v && *v == 1;
  }));
  // The source's drag ends once the target has had the drop, whatever it made of it.
  ASSERT_TRUE(source.says("ended"));
  const Json answer = page_invoke(view, "echo", Json{{"after", "the drop"}});
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["value"]["after"], "the drop") << answer;
  close_window("x-bytes");
}

// The Edit menu shows the shortcuts; the web view alone acts on them, so each acts once.
TEST(Shortcuts, CopyAndPasteActOnce) {
  WebKitWebView* view = open_window("k-keys", "Shortcuts", "index.html");
  ASSERT_NE(view, nullptr);
  GtkWindow* window = window_titled("Shortcuts");
  // Without a window manager the display gives the focus only when asked.
  const std::string xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window))));
  ASSERT_TRUE(run_command({"xdotool", "windowfocus", "--sync", xid}));
  ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(window) && gtk_widget_has_focus(GTK_WIDGET(view)); }));
  ASSERT_TRUE(run_js(view, "const f = document.getElementById('field'); f.value = 'typed once'; f.focus(); "
                           "f.select(); return true;"));
  ASSERT_TRUE(run_command({"xdotool", "key", "--clearmodifiers", "ctrl+c"}));
  // The copy is done once the clipboard holds the text.
  ASSERT_TRUE(pump_until([] {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    const bool copied = text && std::string_view(text) == "typed once";
    g_free(text);
    return copied;
  }));
  ASSERT_TRUE(run_js(view, "document.getElementById('area').focus(); return true;"));
  ASSERT_TRUE(run_command({"xdotool", "key", "--clearmodifiers", "ctrl+v"}));
  EXPECT_TRUE(pump_until([&] {
    auto v = run_js(view, "return document.getElementById('area').value;");
    return v && *v == "typed once";
  }, 20s));
  pump_for(300ms);
  EXPECT_EQ(*run_js(view, "return document.getElementById('area').value;"), "typed once");
  close_window("k-keys");
}

}  // namespace
