// The application menu on each window. Edit entries act on the window's web view; entries with an
// id go to the menu-event hook. Accelerators are only shown: the web view handles its own keys, so
// each press acts once.
#include <cstdio>

#include "framework/detail/gui.hpp"

namespace fw::detail {

namespace {

// Both texts are string literals, so an entry can be returned by value and its pointers never
// dangle.
struct EditEntry {
  const char* label;
  const char* command;
  guint key;
  GdkModifierType mods;
};

EditEntry edit_entry(EditAction a) {
  switch (a) {
    case EditAction::Undo: return {"Undo", WEBKIT_EDITING_COMMAND_UNDO, GDK_KEY_z, GDK_CONTROL_MASK};
    case EditAction::Redo:
      // In C++ the OR of two enumerators is an int, so it needs the cast back to the enum type.
      return {"Redo", WEBKIT_EDITING_COMMAND_REDO, GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)};
    case EditAction::Cut: return {"Cut", WEBKIT_EDITING_COMMAND_CUT, GDK_KEY_x, GDK_CONTROL_MASK};
    case EditAction::Copy: return {"Copy", WEBKIT_EDITING_COMMAND_COPY, GDK_KEY_c, GDK_CONTROL_MASK};
    case EditAction::Paste: return {"Paste", WEBKIT_EDITING_COMMAND_PASTE, GDK_KEY_v, GDK_CONTROL_MASK};
    case EditAction::SelectAll: return {"Select All", WEBKIT_EDITING_COMMAND_SELECT_ALL, GDK_KEY_a, GDK_CONTROL_MASK};
  }
  return {"", "", 0, GdkModifierType(0)};
}

// What one entry needs when clicked. The core is held weakly and the window by its label, so a
// menu keeps neither alive; a non-empty command marks an edit entry.
struct ItemData {
  std::weak_ptr<AppCore> core;
  std::string window;
  std::string id;       // an entry for the hook
  std::string command;  // an edit command
};

// GLib calls this when the signal's closure goes away, as when gui_set_menu destroys an old bar.
void free_item(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

void on_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  auto core = item->core.lock();
  if (!core || !core->gui) return;
  if (!item->command.empty()) {
    // The label is looked up at each click; if no window has it any more, the click does nothing.
    if (WindowState* w = core->gui->find(item->window)) {
      gtk_widget_grab_focus(GTK_WIDGET(w->view));
      webkit_web_view_execute_editing_command(w->view, item->command.c_str());
    }
    return;
  }
  if (!core->menu_hook) return;
  App app(core);
  try {
    core->menu_hook(app, MenuEvent{item->id, item->window});
  } catch (...) {
    std::fprintf(stderr, "menu handler failed\n");
  }
}

}  // namespace

// Builds a new bar from the shared menu, or returns null for an empty one, which callers test
// before packing it. The widgets are not shown here: the callers do that with gtk_widget_show_all.
GtkWidget* build_menu_bar(AppCore& core, WindowState& window) {
  const MenuBar& menu = core.gui->menu;
  if (menu.empty()) return nullptr;
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& sub : menu) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.label.c_str());
    GtkWidget* list = gtk_menu_new();
    for (const auto& entry : sub.entries) {
      GtkWidget* item = nullptr;
      auto* data = new ItemData{core.gui->core, window.label, {}, {}};
      switch (entry.kind) {
        case MenuEntry::Kind::Separator:
          item = gtk_separator_menu_item_new();
          // A separator connects no handler that would free the data later, so it is freed here
          // and the null skips the connection below.
          delete data;
          data = nullptr;
          break;
        case MenuEntry::Kind::Item:
          item = gtk_menu_item_new_with_label(entry.label.c_str());
          gtk_widget_set_sensitive(item, entry.enabled);
          data->id = entry.id;
          break;
        case MenuEntry::Kind::Edit: {
          EditEntry e = edit_entry(entry.action);
          item = gtk_menu_item_new_with_label(e.label);
          // An item made with a label holds a GtkAccelLabel as its child, which this cast relies
          // on. Redo, for example, shows Ctrl+Shift+Z.
          gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), e.key, e.mods);
          data->command = e.command;
          break;
        }
      }
      // From here the connection owns the data and releases it through free_item.
      if (data)
        g_signal_connect_data(item, "activate", G_CALLBACK(guarded<on_activate>), data, free_item, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(list), item);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), list);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

}  // namespace fw::detail
