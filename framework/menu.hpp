// The application menu: a menu bar of submenus shown on every window.
#pragma once

#include <string>
#include <vector>

namespace fw {

// Edit actions carried out by the focused web view itself; they never reach the menu-event hook.
enum class EditAction { Undo, Redo, Cut, Copy, Paste, SelectAll };

struct MenuEntry {
  enum class Kind { Item, Separator, Edit };
  Kind kind = Kind::Item;
  std::string id;     // Item: the id the menu-event hook receives
  std::string label;  // Item: the text shown
  bool enabled = true;
  EditAction action = EditAction::Undo;  // Edit

  static MenuEntry item(std::string id, std::string label, bool enabled = true) {
    return {Kind::Item, std::move(id), std::move(label), enabled, EditAction::Undo};
  }
  static MenuEntry separator() { return {Kind::Separator, {}, {}, true, EditAction::Undo}; }
  static MenuEntry edit(EditAction a) { return {Kind::Edit, {}, {}, true, a}; }
};

struct Submenu {
  std::string label;
  std::vector<MenuEntry> entries;
};

using MenuBar = std::vector<Submenu>;

struct MenuEvent {
  std::string id;
  std::string window;  // label of the window whose menu bar was used
};

}  // namespace fw
