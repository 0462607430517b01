// Dialogs, the shell plugin's links, menus, icons and native drops, seen from real windows.
#include <gtest/gtest.h>

#include <string_view>

#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "framework/dialog.hpp"
#include "framework/icon.hpp"
#include "framework/paths.hpp"
#include "gui_harness.hpp"

namespace {

using fw::Json;
using namespace fwtest;

GtkWidget* find_widget(GtkWidget* root, GType type) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = find_widget(GTK_WIDGET(c->data), type);
  g_list_free(children);
  return found;
}

// The entries of the submenu `submenu` of `window`'s menu bar, separators included, in order.
std::vector<GtkWidget*> submenu_entries(GtkWindow* window, const std::string& submenu) {
  std::vector<GtkWidget*> out;
  GtkWidget* bar = find_widget(GTK_WIDGET(window), GTK_TYPE_MENU_BAR);
  if (!bar) return out;
  GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* t = tops; t; t = t->next) {
    if (submenu != gtk_menu_item_get_label(GTK_MENU_ITEM(t->data))) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data))));
    for (GList* i = items; i; i = i->next) out.push_back(GTK_WIDGET(i->data));
    g_list_free(items);
  }
  g_list_free(tops);
  return out;
}

const char* entry_label(GtkWidget* entry) {
  return GTK_IS_SEPARATOR_MENU_ITEM(entry) ? nullptr : gtk_menu_item_get_label(GTK_MENU_ITEM(entry));
}

// The menu item of `window`'s menu bar labelled `label` inside the submenu `submenu`.
GtkMenuItem* menu_item(GtkWindow* window, const std::string& submenu, const std::string& label) {
  GtkMenuItem* found = nullptr;
  for (GtkWidget* entry : submenu_entries(window, submenu)) {
    const char* l = entry_label(entry);
    if (l && label == l) found = GTK_MENU_ITEM(entry);
  }
  return found;
}

// The submenu's labels, "-" for a separator.
std::vector<std::string> menu_labels(GtkWindow* window, const std::string& submenu) {
  std::vector<std::string> out;
  for (GtkWidget* entry : submenu_entries(window, submenu)) {
    const char* l = entry_label(entry);
    out.push_back(l ? l : "-");
  }
  return out;
}

std::string write_file(const std::string& name, const std::string& text) {
  const std::string path = temp_dir() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// The page gets a chosen name in the page form of paths, which gives back its exact bytes, also
// when the name is not UTF-8.
TEST(DialogPlugin, FileChooserShowsItsTitleAndTheChoiceReachesThePage) {
  WebKitWebView* view = open_window("d-open", "Chooser host", "index.html");
  ASSERT_NE(view, nullptr);
  GtkWindow* chooser = nullptr;
  for (const std::string name : {"licence.lic", "caf\xE9.lic"}) {
    SCOPED_TRACE(fw::path_for_page(name));
    const std::string licence = write_file(name, "licence");
    ASSERT_TRUE(run_js(view, "window.pick = window.__FW_IPC__.invoke('plugin:dialog|open', "
                             "{options: {multiple: false, directory: false, title: 'Choose the licence file'}}); "
                             "return true;"));
    ASSERT_TRUE(pump_until([&] { return (chooser = window_titled("Choose the licence file")) != nullptr; }));
    ASSERT_TRUE(GTK_IS_FILE_CHOOSER_DIALOG(chooser));
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_OPEN);
    gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), licence.c_str());
    ASSERT_TRUE(pump_until([&] {
      gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
      bool ok = f && licence == f;
      g_free(f);
      return ok;
    }));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    auto picked = run_js(view, "return await window.pick;");
    ASSERT_TRUE(picked);
    EXPECT_EQ(*picked, fw::path_for_page(licence));
    ASSERT_TRUE(pump_until([&] { return window_titled("Choose the licence file") == nullptr; }));
  }

  // A folder picker that is cancelled answers null.
  ASSERT_TRUE(run_js(view, "window.pick = window.__FW_IPC__.invoke('plugin:dialog|open', "
                           "{options: {directory: true, title: 'Choose a folder'}}); return true;"));
  ASSERT_TRUE(pump_until([&] { return (chooser = window_titled("Choose a folder")) != nullptr; }));
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  auto picked = run_js(view, "return await window.pick;");
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, nullptr);
  close_window("d-open");
}

// A message dialog raised from a page or from the core: its title and text, what goes on while it is
// open, and what its OK gives back once it has gone.
struct MessageCase {
  std::string name;
  std::string window;
  std::function<void(WebKitWebView*)> raise;
  std::string title;
  std::string text;
  std::function<void(WebKitWebView*)> while_open;
  std::function<void(WebKitWebView*)> after_ok;
};

const MessageCase message_cases[] = {
    {"ConfirmReplacesThePagesConfirm", "d-confirm",
     [](WebKitWebView* view) {
       ASSERT_TRUE(run_js(view, "window.answer = window.confirm('Really?'); return true;"));
     },
     "Framework Test", "Really?", nullptr,
     [](WebKitWebView* view) {
       auto answer = run_js(view, "return await window.answer;");
       ASSERT_TRUE(answer);
       EXPECT_EQ(*answer, true);
     }},
    {"CoreMessageShowsItsTitleAndTextWithoutBlocking", "d-message",
     [](WebKitWebView*) {
       fw::show_message(app(), "Debug logs unavailable", "No debug log is being written.\n\nbecause");
     },
     "Debug logs unavailable", "No debug log is being written.\n\nbecause",
     [](WebKitWebView* view) {
       // Commands go on while it is open.
       EXPECT_EQ(page_invoke(view, "echo", Json{{"while", "open"}})["ok"], true);
       EXPECT_EQ(page_invoke(view, "quick", Json::object())["value"], "quick");
     },
     nullptr},
};

void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }

class MessageDialogs : public testing::TestWithParam<MessageCase> {};

TEST_P(MessageDialogs, ShowTheirTextAndAnswer) {
  const MessageCase& c = GetParam();
  WebKitWebView* view = open_window(c.window, c.name, "index.html");
  ASSERT_NE(view, nullptr);
  c.raise(view);
  if (HasFatalFailure()) return;
  GtkWindow* dialog = nullptr;
  ASSERT_TRUE(pump_until([&] { return (dialog = window_titled(c.title)) != nullptr; }));
  ASSERT_TRUE(GTK_IS_MESSAGE_DIALOG(dialog));
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  EXPECT_STREQ(text, c.text.c_str());
  g_free(text);
  if (c.while_open) c.while_open(view);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  if (c.after_ok) c.after_ok(view);
  EXPECT_TRUE(pump_until([&] { return window_titled(c.title) == nullptr; }));
  close_window(c.window);
}

INSTANTIATE_TEST_SUITE_P(DialogPlugin, MessageDialogs, testing::ValuesIn(message_cases),
                         [](const testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

TEST(ShellPlugin, LinksForNewWindowsGoThroughTheCheckedOpen) {
  WebKitWebView* view = open_window("s-links", "Links", "index.html");
  ASSERT_NE(view, nullptr);
  const std::size_t windows_before = app().window_labels().size();
  {
    std::lock_guard lock(seen().mutex);
    seen().opened.clear();
  }
  ASSERT_TRUE(run_js(view, "document.getElementById('outside').click(); return true;"));
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(seen().mutex);
    return !seen().opened.empty();
  }));
  // A link outside the scope opens nothing, and no second web view appears either way.
  ASSERT_TRUE(run_js(view, "const a = document.createElement('a'); a.href = 'https://elsewhere.example/'; "
                           "a.target = '_blank'; document.body.appendChild(a); a.click(); "
                           "window.open('https://elsewhere.example/x'); return true;"));
  EXPECT_EQ(page_invoke(view, "echo", Json::object())["ok"], true);
  pump_for(300ms);
  {
    std::lock_guard lock(seen().mutex);
    EXPECT_EQ(seen().opened, std::vector<std::string>{"https://help.example.test/en/article/x-sync-copy"});
  }
  EXPECT_EQ(app().window_labels().size(), windows_before);
  EXPECT_STREQ(webkit_web_view_get_uri(view), "app://localhost/index.html");
  close_window("s-links");
}

TEST(Menus, EditItemsActOnTheTextFieldAndIdsReachTheHook) {
  WebKitWebView* view = open_window("m-edit", "Edit menu", "index.html");
  ASSERT_NE(view, nullptr);
  GtkWindow* window = window_titled("Edit menu");
  EXPECT_EQ(menu_labels(window, "Edit"),
            (std::vector<std::string>{"Undo", "Redo", "-", "Cut", "Copy", "Paste", "-", "Select All"}));
  ASSERT_TRUE(run_js(view, "const f = document.getElementById('field'); f.value = 'copied text'; f.focus(); "
                           "f.select(); return true;"));
  GtkMenuItem* copy = menu_item(window, "Edit", "Copy");
  GtkMenuItem* paste = menu_item(window, "Edit", "Paste");
  ASSERT_TRUE(copy && paste);
  gtk_menu_item_activate(copy);
  // The copy is done once the clipboard holds the text.
  ASSERT_TRUE(pump_until([] {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    const bool copied = text && std::string_view(text) == "copied text";
    g_free(text);
    return copied;
  }));
  ASSERT_TRUE(run_js(view, "document.getElementById('area').focus(); return true;"));
  gtk_menu_item_activate(paste);
  EXPECT_TRUE(pump_until([&] {
    auto v = run_js(view, "return document.getElementById('area').value;");
    return v && *v == "copied text";
  }, 20s));

  GtkMenuItem* help = menu_item(window, "Help", "Test Help…");
  ASSERT_NE(help, nullptr);
  gtk_menu_item_activate(help);
  std::lock_guard lock(seen().mutex);
  EXPECT_EQ(seen().menu_ids, std::vector<std::string>{"show-help@m-edit"});
  seen().menu_ids.clear();
  close_window("m-edit");
}

TEST(Icons, DefaultIconUntilTheWindowGetsItsOwn) {
  WebKitWebView* view = open_window("i-icon", "Icon", "index.html");
  ASSERT_NE(view, nullptr);
  GtkWindow* window = window_titled("Icon");
  GdkPixbuf* icon = gtk_window_get_icon(window);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 2);

  std::ifstream in(std::string(FW_TEST_PAGES_DIR) + "/sub/mark.png", std::ios::binary);
  std::vector<std::uint8_t> png{std::istreambuf_iterator<char>(in), {}};
  auto decoded = fw::decode_png(png);
  ASSERT_TRUE(decoded);
  ASSERT_TRUE(app().get_window("i-icon")->set_icon(*decoded));
  icon = gtk_window_get_icon(window);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 4);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 3);
  EXPECT_FALSE(app().get_window("i-icon")->set_icon(fw::Icon{{1, 2, 3}, 4, 4}));
  close_window("i-icon");
}

}  // namespace
