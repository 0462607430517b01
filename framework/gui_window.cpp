// Windows by label: creation, their web views, the page-to-core bridge and the window operations.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <jsc/jsc.h>

#include "framework/detail/gui.hpp"
#include "framework/detail/text.hpp"
#include "framework/trace.hpp"
#include "json/read.hpp"

namespace fw {
namespace detail {

namespace {

bool is_web_address(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// Whether the text begins with a scheme ("x:"), before any path, query or fragment.
bool has_scheme(std::string_view url) {
  auto end = url.find_first_of(":/?#");
  if (end == std::string_view::npos || end == 0 || url[end] != ':') return false;
  return std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(end), [](char c) {
    return g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

// WebKit's URL patterns have no port: "http://127.0.0.1:8080/*" admits the host on any port. The
// bridge still checks the exact origin of every message.
std::string without_port(const std::string& pattern) {
  auto host = pattern.find("://");
  if (host == std::string::npos) return pattern;
  host += 3;
  auto path = pattern.find('/', host);
  auto colon = pattern.rfind(':', path == std::string::npos ? std::string::npos : path);
  if (colon == std::string::npos || colon < host || pattern.find(']', colon) != std::string::npos) return pattern;
  return pattern.substr(0, colon) + (path == std::string::npos ? "" : pattern.substr(path));
}

void add_script(WebKitUserContentManager* content, const std::string& source, const char* world,
                const std::vector<std::string>& allow_patterns) {
  std::vector<std::string> allow;
  for (const auto& a : allow_patterns) allow.push_back(without_port(a));
  std::vector<const char*> list;
  for (const auto& a : allow) list.push_back(a.c_str());
  list.push_back(nullptr);
  const char* const* allow_list = allow.empty() ? nullptr : list.data();
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow_list, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// ---- the bridge: messages from the relay in the isolated world ----
//
// How an answer crosses to the page. WebKit reads a reply value through a JavaScript context of its
// own, one per process, which it replaces with a new one after some seconds without use; a value
// made in any other context (one of ours, or an earlier one of WebKit's that a late answer still
// holds) is then read under the wrong engine's lock, which corrupts the JavaScript heap and kills the
// program a while later. Nothing in the API gives WebKit's current context at the moment a late
// answer is ready. So no answer is a JavaScript value: each is a JSON text given to
// webkit_script_message_reply_return_error_message, which WebKit copies as a plain string, on the
// main thread, into the page's rejection message, where the relay (bridge_world.js) reads it. The
// reply itself is a counted reference: held from the message until the answer has gone, released
// on the main thread.

// Copying and writing a value recurse once per level: a message nested deeper than the bounded
// reader's limit is refused as it is read, before any value of it is built.
Json read_message(const char* text) { return velquin::json_read::parse_or_discarded<Json>(text); }

struct ReplyTarget {
  WebKitScriptMessageReply* reply;
  std::shared_ptr<std::atomic<bool>> alive;
};

// The text of one answer. It is always UTF-8 (WebKit would turn anything else into no message): a
// value with invalid UTF-8 in a text makes the page's call fail, saying why.
std::string answer_text(bool ok, const Json& value) {
  try {
    return Json{{"ok", ok}, {"value", value}}.dump();
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"value", e.what()}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// Main thread only, while the reply is referenced.
void return_text(WebKitScriptMessageReply* reply, bool ok, const Json& value) {
  webkit_script_message_reply_return_error_message(reply, answer_text(ok, value).c_str());
}

void send_reply(ReplyTarget* target, bool ok, const Json& value) {
  if (target->alive->load()) return_text(target->reply, ok, value);
  webkit_script_message_reply_unref(target->reply);
  delete target;
}

// A responder whose answer reaches the page on the main thread, or is dropped when the page is gone.
Responder responder_for(WebKitScriptMessageReply* reply, std::shared_ptr<std::atomic<bool>> alive) {
  auto* target = new ReplyTarget{webkit_script_message_reply_ref(reply), std::move(alive)};
  // If the responder is dropped unanswered the page gets no answer; the reply is still released.
  struct Holder {
    explicit Holder(ReplyTarget* t) : target(t) {}
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ReplyTarget* target;
    ~Holder() {
      if (!target) return;
      auto* t = target;
      run_on_main([t] {
        webkit_script_message_reply_unref(t->reply);
        delete t;
      });
    }
  };
  auto holder = std::make_shared<Holder>(target);
  return Responder([holder](bool ok, Json v) {
    ReplyTarget* t = std::exchange(holder->target, nullptr);
    if (!t) return;
    run_on_main([t, ok, v = std::move(v)] { send_reply(t, ok, v); });
  });
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  auto core = w->core.lock();
  if (!core) return TRUE;
  // Answers given before the handler returns: WebKit holds the reply until then.
  auto answer_now = [&](bool ok, const Json& v) { return_text(reply, ok, v); };
  // The message is a value of WebKit's context that lives while this signal runs: it is read here,
  // at once, into a text of our own, and never kept.
  if (!jsc_value_is_string(value)) {
    answer_now(false, "malformed message");
    return TRUE;
  }
  gchar* raw = jsc_value_to_string(value);
  Json message = read_message(raw);
  g_free(raw);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string() ||
      !message.contains("origin") || !message["origin"].is_string()) {
    answer_now(false, "malformed message");
    return TRUE;
  }
  std::string command = message["cmd"].get<std::string>();
  Json args = message.contains("args") && message["args"].is_object() ? message["args"] : Json::object();

  // Who calls is what the view shows, not what the page says; the page's report must agree.
  Caller caller = make_caller(w->label, w->committed_url);
  const std::string reported = message["origin"].get<std::string>();
  if (caller.origin.empty() || reported != caller.origin) {
    answer_now(false, textf("Command {} not allowed: the page's origin is not the view's", command));
    return TRUE;
  }

  if (!w->options.command_bridge) {
    // A page without the bridge may only send the messages of its channels, from their origin, and
    // each of them still passes the authority like any other call.
    bool channel = false;
    if (command == "plugin:event|emit" && args.contains("event") && args["event"].is_string()) {
      const std::string event = args["event"].get<std::string>();
      for (const auto& ch : w->options.channels) channel = channel || (ch.event == event && ch.origin == caller.origin);
    }
    if (!channel) {
      answer_now(false, textf("Command {} not allowed by ACL", command));
      return TRUE;
    }
  } else if (!caller.local) {
    answer_now(false, textf("Command {} not allowed by ACL", command));
    return TRUE;
  }
  App app(core);
  dispatch_command(app, CommandCall{std::move(command), std::move(args), std::move(caller),
                                    responder_for(reply, w->alive)});
  return TRUE;
}

// ---- the view's signals ----

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  w->committed_url = uri ? uri : "";
  w->committed_origin = origin_of(w->committed_url);
  if (auto core = w->core.lock()) core->forget_page_listeners(w->label);
}

void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  // Moves inside the same document (fragment, history state) keep the committed origin.
  auto* w = static_cast<WindowState*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (uri && origin_of(uri) == w->committed_origin && !w->committed_origin.empty()) w->committed_url = uri;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Never a second web view: links for new windows go through the shell plugin's page script.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE && w->app_page) {
    // A window of the program's own pages shows nothing else: a page that sends its window
    // elsewhere (location.href = ...) would show a foreign page under the program's title. The
    // response of the main frame's document is the one place that tells the main frame from its
    // frames, which keep their own rules; refused there, the navigation never commits and the
    // program's page stays.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
      if (!uri || origin_of(uri) != app_origin) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && w->app_page) {
    // An empty document has no response to refuse: it is refused here, for frames too, where it
    // would show nothing anyway (srcdoc frames keep theirs).
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && g_str_has_prefix(uri, "about:") && !g_str_equal(uri, "about:srcdoc")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && w->options.refuse_app_scheme) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && g_str_has_prefix(uri, "app:")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// ---- start-up marks ----

// The page is drawn once its root holds something and a frame has gone by since.
constexpr const char* first_draw_script = R"js(
return new Promise((resolve) => {
  const drawn = () => requestAnimationFrame(() => requestAnimationFrame(() => resolve(true)));
  const root = document.getElementById("root");
  if (!root || root.firstElementChild) return drawn();
  const watch = new MutationObserver(() => {
    if (!root.firstElementChild) return;
    watch.disconnect();
    drawn();
  });
  watch.observe(root, { childList: true });
});)js";

void mark_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  const std::string& label = static_cast<WindowState*>(data)->label;
  if (event == WEBKIT_LOAD_COMMITTED) startup_mark("page committed " + label);
  if (event != WEBKIT_LOAD_FINISHED) return;
  startup_mark("page loaded " + label);
  auto* named = new std::string(label);
  webkit_web_view_call_async_javascript_function(
      view, first_draw_script, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer name) {
        // Only the moment matters: the value is let go unread.
        if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                  nullptr)) {
          g_object_unref(value);
        }
        auto* label = static_cast<std::string*>(name);
        startup_mark("page drawn " + *label);
        delete label;
      },
      named);
}

gboolean mark_map(GtkWidget*, GdkEvent*, gpointer data) {
  startup_mark("window mapped " + static_cast<WindowState*>(data)->label);
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  w->alive->store(false);
  auto core = w->core.lock();
  if (!core || !core->gui) return;
  if (w->drop.leave_source) g_source_remove(w->drop.leave_source);
  const std::string label = w->label;
  core->forget_page_listeners(label);
  // The state goes after the signal's handlers are done with it.
  auto node = core->gui->windows.extract(label);
  if (!node.empty()) {
    auto* state = node.mapped().release();
    g_idle_add(
        [](gpointer p) -> gboolean {
          delete static_cast<WindowState*>(p);
          return G_SOURCE_REMOVE;
        },
        state);
  }
  schedule_exit_check(*core);
}

void on_hide(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (auto core = w->core.lock(); core && core->gui) schedule_exit_check(*core);
}

// GTK draws the window before the web view has anything of its own to show; painting the
// window's background colour under the view keeps those first frames from flashing the theme's
// light background.
gboolean on_view_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  const auto& color = static_cast<WindowState*>(data)->options.background_color;
  if (color) {
    cairo_set_source_rgba(cr, color->r / 255.0, color->g / 255.0, color->b / 255.0, color->a / 255.0);
    cairo_paint(cr);
  }
  return FALSE;
}

// A visible window of the start loads its first page once the window is on the screen and has
// drawn its background. Starting the first page's process readies the display's graphics on the
// main thread, for a long while on a machine without a graphics card; before the map, that would
// hold the window, and the setup step that runs after the start's windows, back until then. The
// page's process still starts right after the map, while the rest of the start goes on. Windows
// opened later load at once: by then the graphics are ready.
gboolean on_first_map(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(guarded<on_first_map>), data);
  // After the frame that the map asks for: an idle runs once the redraw is done.
  struct Pending {
    std::shared_ptr<std::atomic<bool>> alive;
    WindowState* window;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer p) -> gboolean {
        auto* pending = static_cast<Pending*>(p);
        guard("loading a window's first page", [pending] {
          if (!pending->alive->load()) return;
          WindowState& window = *pending->window;
          if (window.pending_url.empty()) return;
          const std::string url = std::exchange(window.pending_url, std::string());
          webkit_web_view_load_uri(window.view, url.c_str());
        });
        return G_SOURCE_REMOVE;
      },
      new Pending{w->alive, w}, [](gpointer p) { delete static_cast<Pending*>(p); });
  return FALSE;
}

void disable_hidden_page_throttling(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    std::string_view id = webkit_feature_get_identifier(f);
    if (id.starts_with("HiddenPageDOMTimerThrottling")) webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
  webkit_feature_list_unref(features);
}

}  // namespace

GdkPixbuf* pixbuf_of(const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

std::expected<void, std::string> gui_create_window(AppCore& core, WindowOptions options, bool at_start) {
  return call_on_main([&core, &options, at_start]() -> std::expected<void, std::string> {
    Gui& gui = *core.gui;
    if (options.label.empty()) return std::unexpected(std::string("a window needs a label"));
    if (gui.find(options.label)) return std::unexpected(textf("a window labelled {} already exists", options.label));

    auto w = std::make_unique<WindowState>();
    w->label = options.label;
    w->core = gui.core;
    std::string url;
    if (is_web_address(options.url)) {
      url = options.url;
    } else if (options.url.starts_with("app://localhost/")) {
      url = options.url;
      w->app_page = true;
    } else if (!has_scheme(options.url) && !options.url.starts_with("//")) {
      std::string_view path = options.url;
      while (path.starts_with('/')) path.remove_prefix(1);
      url = std::string(app_origin) + "/" + std::string(path);
      w->app_page = true;
    } else {
      return std::unexpected(textf("{} is neither an app page nor a web address", options.url));
    }
    if (w->app_page && options.refuse_app_scheme)
      return std::unexpected(std::string("a window that refuses the app's pages cannot show one"));
    w->options = std::move(options);
    const WindowOptions& o = w->options;

    // Scripts: the relay and the page's interface, then the plugins', then the window's own.
    w->content.reset(webkit_user_content_manager_new());
    WebKitUserContentManager* content = w->content.get();
    std::vector<std::string> bridge_pages;
    if (o.command_bridge) bridge_pages.push_back(std::string(app_origin) + "/*");
    for (const auto& ch : o.channels) bridge_pages.push_back(ch.origin + "/*");
    if (!bridge_pages.empty()) {
      webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge_handler, bridge_world);
      const std::string signal = std::string("script-message-with-reply-received::") + bridge_handler;
      g_signal_connect(content, signal.c_str(), G_CALLBACK(guarded<on_bridge_message>), w.get());
      add_script(content, gui.world_script, bridge_world, bridge_pages);
      add_script(content, gui.page_script, nullptr, bridge_pages);
    }
    if (o.command_bridge)
      for (const auto& s : gui.plugin_scripts) add_script(content, s, nullptr, {std::string(app_origin) + "/*"});
    for (const auto& s : o.init_scripts) add_script(content, s.source, nullptr, s.allow_urls);

    WebKitWebContext* web_context = gui.context;
    if (o.ephemeral) {
      // Storage of its own, in memory: nothing of the page reaches the disk, and closing the window
      // forgets it all.
      WebKitWebsiteDataManager* manager = webkit_website_data_manager_new_ephemeral();
      w->own_context.reset(webkit_web_context_new_with_website_data_manager(manager));
      g_object_unref(manager);
      web_context = w->own_context.get();
      if (o.extra_certificate) {
        GError* error = nullptr;
        GTlsCertificate* certificate = g_tls_certificate_new_from_file(o.extra_certificate->file.c_str(), &error);
        if (!certificate) {
          std::string why = error ? error->message : "unreadable";
          if (error) g_error_free(error);
          return std::unexpected(textf("the certificate {} could not be read: {}", o.extra_certificate->file, why));
        }
        webkit_web_context_allow_tls_certificate_for_host(web_context, certificate, o.extra_certificate->host.c_str());
        g_object_unref(certificate);
      }
    } else if (o.extra_certificate) {
      return std::unexpected(std::string("only a window with storage of its own accepts an extra certificate"));
    }

    // The app's own pages share one web process: each process of its own costs its fixed share of
    // every poll, and its allocator's wake-ups, for as long as the window stays open. A window of
    // outside pages, or with storage of its own, keeps a process of its own.
    WebKitWebView* related = nullptr;
    if (w->app_page && !o.ephemeral)
      for (const auto& [other_label, other] : gui.windows)
        if (other && other.get() != w.get() && other->view && other->app_page && !other->options.ephemeral) {
          related = other->view;
          break;
        }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    disable_hidden_page_throttling(settings);
    w->view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                     "user-content-manager", content, "settings", settings, nullptr))
                      : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                     "user-content-manager", content, "settings", settings,
                                                     "is-ephemeral", o.ephemeral ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    if (o.background_color) {
      const Color& c = *o.background_color;
      const GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
      webkit_web_view_set_background_color(w->view, &rgba);
    }

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), o.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(w->window), o.decorations);
    w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(w->window), w->box);
    if (o.menu_bar && !gui.menu.empty()) {
      w->menu_bar = build_menu_bar(core, *w);
      if (w->menu_bar) gtk_box_pack_start(GTK_BOX(w->box), w->menu_bar, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
    const int width = static_cast<int>(std::lround(o.width)), height = static_cast<int>(std::lround(o.height));
    if (o.resizable) {
      gtk_window_set_default_size(GTK_WINDOW(w->window), width, height);
    } else {
      gtk_widget_set_size_request(w->box, width, height);
      gtk_window_set_resizable(GTK_WINDOW(w->window), FALSE);
    }
    if (core.context.default_icon) {
      if (GdkPixbuf* icon = pixbuf_of(*core.context.default_icon)) {
        gtk_window_set_icon(GTK_WINDOW(w->window), icon);
        g_object_unref(icon);
      }
    }

    g_signal_connect(w->view, "load-changed", G_CALLBACK(guarded<on_load_changed>), w.get());
    if (o.background_color) g_signal_connect(w->view, "draw", G_CALLBACK(guarded<on_view_draw>), w.get());
    g_signal_connect(w->view, "notify::uri", G_CALLBACK(guarded<on_uri_changed>), w.get());
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(guarded<on_decide_policy>), w.get());
    g_signal_connect(w->view, "create", G_CALLBACK(guarded<on_create>), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(guarded<on_destroy>), w.get());
    g_signal_connect(w->window, "hide", G_CALLBACK(guarded<on_hide>), w.get());
    if (o.drag_drop) connect_drop(*w);
    if (startup_trace_on()) {
      g_signal_connect(w->view, "load-changed", G_CALLBACK(mark_load), w.get());
      g_signal_connect(w->window, "map-event", G_CALLBACK(mark_map), w.get());
    }

    WindowState* state = w.get();
    gui.windows.emplace(state->label, std::move(w));
    if (at_start && state->options.visible) {
      state->pending_url = url;
      g_signal_connect(state->window, "map-event", G_CALLBACK(guarded<on_first_map>), state);
    } else {
      webkit_web_view_load_uri(state->view, url.c_str());
    }
    gtk_widget_show_all(state->box);
    if (state->options.visible) {
      gtk_window_set_focus_on_map(GTK_WINDOW(state->window), state->options.focused);
      if (state->options.focused)
        gtk_window_present(GTK_WINDOW(state->window));
      else
        gtk_widget_show(state->window);
      gtk_widget_grab_focus(GTK_WIDGET(state->view));
    }
    return {};
  });
}

}  // namespace detail

// ---- Window ----

namespace {

template <class F>
auto with_window(const std::shared_ptr<detail::AppCore>& core, const std::string& label, F fn)
    -> decltype(fn(std::declval<detail::WindowState&>())) {
  using R = decltype(fn(std::declval<detail::WindowState&>()));
  return call_on_main([&]() -> R {
    detail::WindowState* w = core->gui ? core->gui->find(label) : nullptr;
    if (!w) return std::unexpected(detail::textf("window {} not found", label));
    return fn(*w);
  });
}

}  // namespace

std::expected<void, std::string> Window::show() const {
  return with_window(core_, label_, [](detail::WindowState& w) -> std::expected<void, std::string> {
    gtk_widget_show(w.window);
    return {};
  });
}

std::expected<void, std::string> Window::hide() const {
  return with_window(core_, label_, [](detail::WindowState& w) -> std::expected<void, std::string> {
    gtk_widget_hide(w.window);
    return {};
  });
}

std::expected<void, std::string> Window::unminimize() const {
  return with_window(core_, label_, [](detail::WindowState& w) -> std::expected<void, std::string> {
    gtk_window_deiconify(GTK_WINDOW(w.window));
    return {};
  });
}

std::expected<void, std::string> Window::set_focus() const {
  return with_window(core_, label_, [](detail::WindowState& w) -> std::expected<void, std::string> {
    gtk_window_present(GTK_WINDOW(w.window));
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
    return {};
  });
}

std::expected<void, std::string> Window::request_attention() const {
  return with_window(core_, label_, [](detail::WindowState& w) -> std::expected<void, std::string> {
    gtk_window_set_urgency_hint(GTK_WINDOW(w.window), TRUE);
    return {};
  });
}

std::expected<void, std::string> Window::close() const {
  return with_window(core_, label_, [](detail::WindowState& w) -> std::expected<void, std::string> {
    gtk_widget_destroy(w.window);
    return {};
  });
}

std::expected<std::string, std::string> Window::title() const {
  return with_window(core_, label_, [](detail::WindowState& w) -> std::expected<std::string, std::string> {
    const gchar* title = gtk_window_get_title(GTK_WINDOW(w.window));
    return std::string(title ? title : "");
  });
}

std::expected<bool, std::string> Window::is_visible() const {
  return with_window(core_, label_, [](detail::WindowState& w) -> std::expected<bool, std::string> {
    return gtk_widget_get_visible(w.window) != FALSE;
  });
}

std::expected<Position, std::string> Window::outer_position() const {
  return with_window(core_, label_, [](detail::WindowState& w) -> std::expected<Position, std::string> {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
    const int scale = gtk_widget_get_scale_factor(w.window);
    return Position{x * scale, y * scale};
  });
}

std::expected<void, std::string> Window::set_position(Position p) const {
  return with_window(core_, label_, [p](detail::WindowState& w) -> std::expected<void, std::string> {
    const int scale = gtk_widget_get_scale_factor(w.window);
    gtk_window_move(GTK_WINDOW(w.window), p.x / scale, p.y / scale);
    return {};
  });
}

std::expected<double, std::string> Window::scale_factor() const {
  return with_window(core_, label_, [](detail::WindowState& w) -> std::expected<double, std::string> {
    return static_cast<double>(gtk_widget_get_scale_factor(w.window));
  });
}

std::expected<void, std::string> Window::set_icon(const Icon& icon) const {
  return with_window(core_, label_, [&icon](detail::WindowState& w) -> std::expected<void, std::string> {
    GdkPixbuf* pixbuf = detail::pixbuf_of(icon);
    if (!pixbuf) return std::unexpected(std::string("the icon's pixels do not match its size"));
    gtk_window_set_icon(GTK_WINDOW(w.window), pixbuf);
    g_object_unref(pixbuf);
    w.own_icon = true;
    return {};
  });
}

std::expected<std::string, std::string> Window::url() const {
  return with_window(core_, label_, [](detail::WindowState& w) -> std::expected<std::string, std::string> {
    return w.committed_url;
  });
}

std::expected<void, std::string> Window::eval(std::string script) const {
  return with_window(core_, label_, [&script](detail::WindowState& w) -> std::expected<void, std::string> {
    // As for events (gui_app.cpp): a script text in, no JavaScript value back.
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  });
}

std::expected<void, std::string> Window::emit(std::string event, Json payload) const {
  auto core = core_;
  return with_window(core_, label_,
                     [&core, &event, &payload](detail::WindowState& w) -> std::expected<void, std::string> {
                       detail::deliver_to_window(*core, w, event, payload);
                       return {};
                     });
}

}  // namespace fw
