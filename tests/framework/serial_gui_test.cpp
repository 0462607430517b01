// What needs the display's one pointer and keyboard focus: native file drops, dragged from a window
// of the test, and keyboard shortcuts. Runs alone: nothing else may move the pointer or the focus.
#include <gtest/gtest.h>

#include <fstream>

#include <gdk/gdkx.h>

#include "gui_harness.hpp"

namespace {

using fw::Json;
using namespace fwtest;

std::string write_file(const std::string& name, const std::string& text) {
  const std::string path = temp_dir() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// A window of the test that offers two files to drag.
GtkWidget* drag_source(const std::vector<std::string>& paths) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry target = {const_cast<char*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  auto* uris = new std::vector<std::string>;
  for (const auto& p : paths) {
    gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    uris->push_back(u);
    g_free(u);
  }
  g_signal_connect_data(
      box, "drag-data-get",
      G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer p) {
        auto* list = static_cast<std::vector<std::string>*>(p);
        std::vector<gchar*> raw;
        for (auto& u : *list) raw.push_back(u.data());
        raw.push_back(nullptr);
        gtk_selection_data_set_uris(data, raw.data());
      }),
      uris, [](gpointer p, GClosure*) { delete static_cast<std::vector<std::string>*>(p); }, GConnectFlags(0));
  gtk_widget_show_all(window);
  return window;
}

// Drags with the pointer from the source (at 0,0) to the target (at 400,100), in steps that the
// loop, still running, follows.
testing::AssertionResult start_drag() {
  const char* argv[] = {"xdotool", "mousemove", "--sync", "100", "100", "mousedown", "1", "sleep", "0.2",
                        "mousemove", "120", "120", "sleep", "0.2", "mousemove", "300", "200", "sleep", "0.2",
                        "mousemove", "600", "300", "sleep", "0.3", "mousemove", "620", "310", "sleep", "0.3",
                        "mouseup", "1", nullptr};
  GError* error = nullptr;
  if (g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error))
    return testing::AssertionSuccess();
  auto failure = testing::AssertionFailure() << (error ? error->message : "xdotool did not start");
  if (error) g_error_free(error);
  return failure;
}

TEST(Drops, TwoFilesDeliverEnterAndDropWithBothPaths) {
  WebKitWebView* view = open_window("x-drop", "Drop target", "index.html");
  ASSERT_NE(view, nullptr);
  auto target = app().get_window("x-drop");
  ASSERT_TRUE(target->set_position({400, 100}));
  const std::vector<std::string> paths = {write_file("first file.txt", "1"), write_file("second.csv", "2")};
  GtkWidget* source = drag_source(paths);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(source) && gtk_widget_get_mapped(GTK_WIDGET(view)); }));
  pump_for(300ms);
  ASSERT_TRUE(run_js(view, "window.drops = []; const ipc = window.__VELQUIN_IPC__; "
                           "for (const name of ['fw://drag-enter', 'fw://drag-over', 'fw://drag-drop', 'fw://drag-leave']) "
                           "await ipc.listen(name, (e) => window.drops.push([e.event, e.payload])); return true;"));

  ASSERT_TRUE(start_drag());
  auto has_drop = [&] {
    auto v = run_js(view, "return window.drops.some(d => d[0] === 'fw://drag-drop');");
    return v && *v == true;
  };
  ASSERT_TRUE(pump_until(has_drop, 30s));
  auto drops = *run_js(view, "return window.drops.filter(d => d[0] !== 'fw://drag-over');");
  ASSERT_GE(drops.size(), 2u) << drops;
  EXPECT_EQ(drops[0][0], "fw://drag-enter");
  EXPECT_EQ(drops[0][1]["paths"], Json(paths));
  EXPECT_TRUE(drops[0][1]["position"]["x"].is_number_integer());
  EXPECT_EQ(drops.back()[0], "fw://drag-drop");
  EXPECT_EQ(drops.back()[1]["paths"], Json(paths));
  EXPECT_TRUE(drops.back()[1]["position"]["y"].is_number_integer());
  gtk_widget_destroy(source);
  close_window("x-drop");
}

// A name that is not UTF-8 cannot be written as JSON: whatever the page gets of such a drop, the
// failure ends inside the drop's handler and the program goes on answering.
TEST(Drops, AFileNameThatIsNotUtf8LeavesTheProgramAnswering) {
  WebKitWebView* view = open_window("x-bytes", "Drop target", "index.html");
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(app().get_window("x-bytes")->set_position({400, 100}));
  GtkWidget* source = drag_source({write_file("caf\xe9.txt", "latin-1 name")});
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(source) && gtk_widget_get_mapped(GTK_WIDGET(view)); }));
  pump_for(300ms);
  ASSERT_TRUE(run_js(view, "window.events = 0; const ipc = window.__VELQUIN_IPC__; "
                           "for (const name of ['fw://drag-enter', 'fw://drag-drop', 'fw://drag-leave']) "
                           "await ipc.listen(name, () => { window.events += 1; }); return true;"));
  ASSERT_TRUE(start_drag());
  pump_for(3s);
  const Json answer = page_invoke(view, "echo", Json{{"after", "the drop"}});
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["value"]["after"], "the drop") << answer;
  gtk_widget_destroy(source);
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
  pump_for(200ms);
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
