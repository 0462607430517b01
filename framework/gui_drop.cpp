// Files dropped on a window reach its page as the events fw://drag-enter {paths, position},
// fw://drag-over {position}, fw://drag-drop {paths, position} and fw://drag-leave {}, positions in
// physical pixels, paths in their page form (framework/paths.hpp). Drags that offer no files, and
// drags that began inside the program (a page's own), are left to the page.
#include "framework/detail/gui.hpp"
#include "framework/paths.hpp"

namespace fw::detail {

namespace {

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_files(GdkDragContext* context) {
  // GTK knows the source widget only of a drag that started in this program: a page dragging its
  // own element, whatever data it gave it, never drops files.
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
  return false;
}

Json position(WindowState& w) {
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.view));
  return {{"x", w.drop.x * scale}, {"y", w.drop.y * scale}};
}

void send(WindowState& w, const std::string& name, Json payload) {
  auto core = w.core.lock();
  if (!core) return;
  core->notify_listeners(Event{name, payload, w.label});
  deliver_to_window(*core, w, name, payload);
}

void cancel_leave(WindowState& w) {
  if (w.drop.leave_source) {
    g_source_remove(w.drop.leave_source);
    w.drop.leave_source = 0;
  }
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto& w = *static_cast<WindowState*>(data);
  if (!w.drop.claimed) {
    if (!offers_files(context)) return FALSE;
    w.drop = DropState{};
    w.drop.claimed = true;
    w.drop.awaiting_paths = true;
    w.drop.x = x;
    w.drop.y = y;
    gtk_drag_get_data(widget, context, uri_list(), time);
  }
  cancel_leave(w);
  w.drop.x = x;
  w.drop.y = y;
  if (w.drop.entered) send(w, "fw://drag-over", {{"position", position(w)}});
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto& w = *static_cast<WindowState*>(data);
  if (!w.drop.claimed) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK leaves before it drops: wait to see whether a drop follows.
  cancel_leave(w);
  w.drop.leave_source = g_idle_add(
      [](gpointer p) -> gboolean {
        auto& win = *static_cast<WindowState*>(p);
        win.drop.leave_source = 0;
        guard("a drag's leave", [&win] {
          const bool entered = win.drop.entered;
          if (win.drop.dropping) return;
          win.drop = DropState{};
          if (entered) send(win, "fw://drag-leave", Json::object());
        });
        return G_SOURCE_REMOVE;
      },
      &w);
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto& w = *static_cast<WindowState*>(data);
  if (!w.drop.claimed) return FALSE;
  cancel_leave(w);
  w.drop.dropping = true;
  w.drop.x = x;
  w.drop.y = y;
  gtk_drag_get_data(widget, context, uri_list(), time);
  return TRUE;
}

std::vector<std::string> file_paths(GtkSelectionData* selection) {
  std::vector<std::string> paths;
  if (!selection || gtk_selection_data_get_length(selection) <= 0) return paths;
  gchar** uris = gtk_selection_data_get_uris(selection);
  if (!uris) return paths;
  for (gchar** u = uris; *u; ++u) {
    // The file's name as bytes, which need not be UTF-8; the page gets a form it can hold.
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path) paths.push_back(path_for_page(path));
    g_free(path);
  }
  g_strfreev(uris);
  return paths;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint time,
             gpointer data) {
  auto& w = *static_cast<WindowState*>(data);
  if (!w.drop.claimed) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  auto paths = file_paths(selection);
  if (w.drop.dropping) {
    const bool entered = w.drop.entered;
    Json at = position(w);
    w.drop = DropState{};
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    if (!paths.empty())
      send(w, "fw://drag-drop", {{"paths", paths}, {"position", at}});
    else if (entered)
      send(w, "fw://drag-leave", Json::object());
    return;
  }
  if (w.drop.awaiting_paths) {
    w.drop.awaiting_paths = false;
    if (paths.empty()) return;  // not files after all: nothing to report
    w.drop.entered = true;
    send(w, "fw://drag-enter", {{"paths", paths}, {"position", position(w)}});
  }
}

}  // namespace

void connect_drop(WindowState& w) {
  g_signal_connect(w.view, "drag-motion", G_CALLBACK(guarded<on_motion>), &w);
  g_signal_connect(w.view, "drag-leave", G_CALLBACK(guarded<on_leave>), &w);
  g_signal_connect(w.view, "drag-drop", G_CALLBACK(guarded<on_drop>), &w);
  g_signal_connect(w.view, "drag-data-received", G_CALLBACK(guarded<on_data>), &w);
}

}  // namespace fw::detail
