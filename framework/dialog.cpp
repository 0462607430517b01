#include "framework/dialog.hpp"

#include <cstdio>
#include <memory>

#include "framework/args.hpp"
#include "framework/detail/gui.hpp"
#include "framework/detail/text.hpp"
#include "framework/paths.hpp"

namespace fw {

using detail::textf;

namespace {

GtkWindow* parent_of(detail::AppCore& core, const std::string& label) {
  if (!core.gui) return nullptr;
  if (auto* w = core.gui->find(label)) return GTK_WINDOW(w->window);
  for (auto& [l, w] : core.gui->windows)
    if (gtk_window_is_active(GTK_WINDOW(w->window))) return GTK_WINDOW(w->window);
  return nullptr;
}

// Takes charge of the responder until the dialog answers.
struct Pending {
  Responder responder;
  bool multiple = false;  // a chooser of several files; for a message, a confirmation
};

void on_chooser_response(GtkDialog* d, gint response, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    Json paths = Json::array();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
    // Names are bytes, which need not be UTF-8: the page gets a form it can hold.
    for (GSList* f = files; f; f = f->next) paths.push_back(path_for_page(static_cast<const char*>(f->data)));
    g_slist_free_full(files, g_free);
    if (!paths.empty()) answer = p->multiple ? paths : paths[0];
  }
  p->responder.resolve(answer);
  gtk_widget_destroy(GTK_WIDGET(d));
}

void on_message_response(GtkDialog* d, gint response, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  if (p->multiple)
    p->responder.resolve(response == GTK_RESPONSE_OK);
  else
    p->responder.resolve(nullptr);
  gtk_widget_destroy(GTK_WIDGET(d));
}

// A dialog closed some other way: nothing chosen. (After a response, its answer stands.)
void on_chooser_destroyed(GtkWidget*, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  p->responder.resolve(nullptr);
}

void on_message_destroyed(GtkWidget*, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  p->multiple ? p->responder.resolve(false) : p->responder.resolve(nullptr);
}

struct OpenOptions {
  bool multiple = false;
  bool directory = false;
  std::string title;
};

std::expected<OpenOptions, std::string> open_options(const CommandCall& call) {
  OpenOptions out;
  auto it = call.args.find("options");
  if (it == call.args.end() || it->is_null()) return out;
  if (!it->is_object())
    return std::unexpected(invalid_args(call.command, "options", type_mismatch(*it, "struct OpenDialogOptions")));
  // Options this plugin does not know are ignored; the known ones must have their type.
  auto flag = [&](const char* key, bool& target) -> std::optional<std::string> {
    auto f = it->find(key);
    if (f == it->end() || f->is_null()) return std::nullopt;
    if (!f->is_boolean()) return invalid_args(call.command, "options", type_mismatch(*f, "a boolean"));
    target = f->get<bool>();
    return std::nullopt;
  };
  if (auto e = flag("multiple", out.multiple)) return std::unexpected(*e);
  if (auto e = flag("directory", out.directory)) return std::unexpected(*e);
  if (auto t = it->find("title"); t != it->end() && !t->is_null()) {
    if (!t->is_string()) return std::unexpected(invalid_args(call.command, "options", type_mismatch(*t, "a string")));
    out.title = t->get<std::string>();
  }
  return out;
}

void open_chooser(detail::AppCore& core, CommandCall& call, const OpenOptions& options) {
  const auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = options.title.empty() ? (options.directory ? "Select Folder" : "Open File") : options.title.c_str();
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title, parent_of(core, call.caller.window), action, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, options.directory ? "_Select" : "_Open",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), options.multiple);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  auto* pending = new Pending{std::move(call.responder), options.multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(detail::guarded<on_chooser_response>), pending);
  g_signal_connect(dialog, "destroy", G_CALLBACK(detail::guarded<on_chooser_destroyed>), pending);
  gtk_widget_show(dialog);
}

// A message (one OK button) or a confirmation (OK and Cancel); answers when closed.
void message_dialog(detail::AppCore& core, const std::string& window, const std::string& title,
                    const std::string& text, bool confirm, Responder responder) {
  GtkWidget* dialog = gtk_message_dialog_new(parent_of(core, window), GTK_DIALOG_DESTROY_WITH_PARENT,
                                             confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                             confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto* pending = new Pending{std::move(responder), confirm};
  g_signal_connect(dialog, "response", G_CALLBACK(detail::guarded<on_message_response>), pending);
  g_signal_connect(dialog, "destroy", G_CALLBACK(detail::guarded<on_message_destroyed>), pending);
  gtk_widget_show(dialog);
}

class DialogPlugin final : public Plugin {
 public:
  std::string name() const override { return "dialog"; }

  bool handle(App& app, std::string_view command, CommandCall& call) override {
    auto& core = *app.core();
    if (command == "open") {
      auto options = open_options(call);
      if (!options) return call.responder.reject(options.error()), true;
      if (!core.gui) return call.responder.reject(std::string("no display")), true;
      open_chooser(core, call, *options);
      return true;
    }
    if (command == "message" || command == "confirm") {
      auto text = arg<std::string>(call, "message");
      if (!text) return call.responder.reject(text.error()), true;
      std::string title = core.context.product_name;
      if (auto t = call.args.find("title"); t != call.args.end() && !t->is_null()) {
        if (!t->is_string())
          return call.responder.reject(invalid_args(call.command, "title", type_mismatch(*t, "a string"))), true;
        title = t->get<std::string>();
      }
      if (!core.gui) return call.responder.reject(std::string("no display")), true;
      message_dialog(core, call.caller.window, title, *text, command == "confirm", std::move(call.responder));
      return true;
    }
    return false;
  }

  std::vector<std::string> page_scripts() const override { return {detail::page_script("/dialog.js")}; }
};

}  // namespace

std::shared_ptr<Plugin> dialog_plugin() { return std::make_shared<DialogPlugin>(); }

void show_message(const App& app, std::string title, std::string text) {
  auto core = app.core();
  if (!core->gui) return;
  run_on_main([core, title = std::move(title), text = std::move(text)] {
    message_dialog(*core, "", title, text, false, Responder());
  });
}

}  // namespace fw
