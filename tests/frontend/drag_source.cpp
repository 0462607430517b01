// front_drag_source: a small window that offers the files named on its command line for dragging,
// as a file manager would, so that end-to-end tests can drop real files on the program's window
// with synthetic pointer input. An argument that begins with "file://" is taken as the file's URI
// as it is (a test that cannot pass a name's bytes on a command line percent-encodes them). Placed
// at the position given by FRONT_DRAG_SOURCE_AT ("x,y"), it prints "ready" once it is shown. During
// a drag it prints "accepted" the first time a window under the pointer takes the drag, and "ended"
// when the drag is over (dropped or not), so that a test waits for what the drag did.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> uris;

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  std::vector<gchar*> list;
  for (auto& uri : uris) list.push_back(uri.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, list.data());
}

void say(const char* line) {
  std::puts(line);
  std::fflush(stdout);
}

void on_action_changed(GdkDragContext*, GdkDragAction action, gpointer accepted) {
  if (action == 0 || *static_cast<bool*>(accepted)) return;
  *static_cast<bool*>(accepted) = true;
  say("accepted");
}

void on_drag_begin(GtkWidget*, GdkDragContext* context, gpointer) {
  static bool accepted;
  accepted = false;
  g_signal_connect(context, "action-changed", G_CALLBACK(on_action_changed), &accepted);
}

void on_drag_end(GtkWidget*, GdkDragContext*, gpointer) { say("ended"); }

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
  std::puts("ready");
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  for (int i = 1; i < argc; ++i) {
    if (g_str_has_prefix(argv[i], "file://")) {
      uris.emplace_back(argv[i]);
      continue;
    }
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(argv[i], nullptr, &error);
    if (!uri) {
      std::fprintf(stderr, "front_drag_source: %s\n", error->message);
      return 1;
    }
    uris.emplace_back(uri);
    g_free(uri);
  }

  int x = 700, y = 100;
  if (const char* at = std::getenv("FRONT_DRAG_SOURCE_AT")) std::sscanf(at, "%d,%d", &x, &y);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "front drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
  gtk_window_move(GTK_WINDOW(window), x, y);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(area), gtk_label_new("drag"));
  gtk_container_add(GTK_CONTAINER(window), area);

  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  g_signal_connect(area, "drag-begin", G_CALLBACK(on_drag_begin), nullptr);
  g_signal_connect(area, "drag-end", G_CALLBACK(on_drag_end), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
