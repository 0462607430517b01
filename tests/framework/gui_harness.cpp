/*
 * Builds one application with a small set of test commands, starts a local web server as a second
 * origin, and runs the tests on the thread that built the application. No GTK main loop runs by
 * itself: the helpers turn the default main context until a condition holds, and the results of
 * scripts and the exits of child processes arrive in callbacks during those turns. Commands and
 * tests share one record, whose mutex guards its lists and the release flag. The environment has
 * to be set before the server thread and the application start, and the application has to exist
 * before a test asks for it.
 */
#include "gui_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "framework/dialog.hpp"
#include "framework/shell.hpp"
#include "framework_test_pages.hpp"
#include "tests/support/private_home.hpp"

namespace fwtest {

namespace {

// Null until main has built the application; app() dereferences it unchecked, so nothing may call
// app() earlier, such as the initializer of a global.
fw::App* the_app = nullptr;
Seen the_seen;
std::string the_temp;
std::string the_remote;

// The app's own pages may call anything; a page of the test's other origin may only emit, and only
// from the web view "w-channel", as the program's remote grant admits its sign-in page.
class LocalPagesAndOneRemoteGrant : public fw::CommandAuthority {
 public:
  // An empty optional admits the call and a text refuses it. For a remote caller the command, web
  // view and origin must all match: "count" from "w-channel" gives "Command count not allowed by
  // ACL".
  std::optional<std::string> authorize(std::string_view command, const fw::Caller& caller) const override {
    if (caller.local) return std::nullopt;
    if (command == "plugin:event|emit" && caller.webview == "w-channel" && caller.origin == the_remote)
      return std::nullopt;
    return "Command " + std::string(command) + " not allowed by ACL";
  }
};

// A web server of another origin: the page "/page.html", and "/frame.html", which tries to reach the
// core from inside an app page and reports what it found to the page around it.
void serve(int listener) {
  const std::string page = "<!doctype html><html><head><title>Remote</title></head><body>remote</body></html>";
  // Reading a property of a parent with another origin throws, which the script reports as
  // 'blocked'. postMessage does work across origins, so the forged request reaches the page's
  // window and it is up to the page's relay to ignore it.
  const std::string frame =
      "<!doctype html><html><body><script>"
      "const forged = JSON.stringify({__fw: 'request', id: 99, cmd: 'count', args: {}});"
      "try { parent.postMessage(forged, '*'); } catch (e) {}"
      "try { window.top.postMessage(forged, '*'); } catch (e) {}"
      "const handlers = window.webkit && window.webkit.messageHandlers;"
      "let parentShim; try { parentShim = typeof parent.__FW_IPC__; } catch (e) { parentShim = 'blocked'; }"
      "parent.postMessage(JSON.stringify({frameReport: {handler: typeof (handlers && handlers.fw),"
      " shim: typeof window.__FW_IPC__, parentShim}}), '*');"
      "</script></body></html>";
  for (;;) {
    int c = accept(listener, nullptr, nullptr);
    if (c < 0) continue;
    char buf[4096];
    ssize_t n = read(c, buf, sizeof buf - 1);
    // A failed read returns -1 and becomes an empty request, which is answered with the plain page
    // like every path other than "/frame.html".
    std::string request(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::string& body = request.find("GET /frame.html") == 0 ? frame : page;
    // Each connection carries one answer: the length counts bytes, and the header announces the
    // close that follows.
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!write(c, response.data(), response.size());
    close(c);
  }
}

std::string start_server() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so test programs running side by side do not collide;
  // getsockname then reads which one it was.
  addr.sin_port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 16) != 0) return {};
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  // The socket already listens here, so connections made before the thread reaches accept wait in
  // the queue. The thread has no end of its own and runs until the process exits.
  std::thread(serve, s).detach();
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

void set_up_environment() {
  // Static, so that the object outlives this function and the home stays in use for the whole run.
  static const test_support::PrivateHome home("fw-gui");
  home.create_folders();
  home.use();
  the_temp = home.root().string();
  // Set before GTK and WebKit start, since they read such variables early, and while there is no
  // second thread that could read the environment during a change. Child processes inherit the
  // values.
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_A11Y", "none", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
}

fw::App build_app() {
  fw::Context ctx;
  ctx.product_name = "Framework Test";
  ctx.identifier = "io.velquin.fwtest";
  // The port of the test server is known only at run time, hence the wildcard in frame-src.
  // script-src has no 'unsafe-inline', which the test of the blocked inline script depends on.
  ctx.csp = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; frame-src http://127.0.0.1:*; "
            "object-src 'none'; base-uri 'self'; frame-ancestors 'none'";
  ctx.assets = fwtest::pages();
  ctx.authority = std::make_shared<LocalPagesAndOneRemoteGrant>();
  // Two by two pixels of four bytes each: 16 bytes, all 200.
  ctx.default_icon = fw::Icon{std::vector<std::uint8_t>(2 * 2 * 4, 200), 2, 2};
  ctx.plugin_settings = {{"shell", {{"open", "https://help\\.example\\.test/en/article/x-sync-copy"}}}};

  // Records the target and reports success without starting a program, so tests can check what
  // would have been opened.
  auto launcher = [](const std::string& target) -> std::expected<void, std::string> {
    std::lock_guard lock(the_seen.mutex);
    the_seen.opened.push_back(target);
    return {};
  };
  auto built =
      fw::Builder()
          .setup([](fw::App& app) -> std::expected<void, std::string> {
            fw::MenuBar menu = {
                {"Edit",
                 {fw::MenuEntry::edit(fw::EditAction::Undo), fw::MenuEntry::edit(fw::EditAction::Redo),
                  fw::MenuEntry::separator(), fw::MenuEntry::edit(fw::EditAction::Cut),
                  fw::MenuEntry::edit(fw::EditAction::Copy), fw::MenuEntry::edit(fw::EditAction::Paste),
                  fw::MenuEntry::separator(), fw::MenuEntry::edit(fw::EditAction::SelectAll)}},
                {"Help", {fw::MenuEntry::item("show-help", "Test Help…")}},
            };
            return app.set_menu(std::move(menu));
          })
          .on_menu_event([](fw::App&, const fw::MenuEvent& e) {
            std::lock_guard lock(the_seen.mutex);
            // Identifier and window are joined into one text, such as "show-help@w-own".
            the_seen.menu_ids.push_back(e.id + "@" + e.window);
          })
          .plugin(fw::dialog_plugin())
          .plugin(fw::shell_plugin(launcher))
          .invoke_handler([](fw::App& app, fw::CommandCall& call) {
            // Returning true marks the command as taken, even when its answer comes later; the
            // comma expressions answer first and then give true. The false at the end leads to the
            // "not found" answer.
            const std::string& c = call.command;
            if (c == "echo") return call.responder.resolve(call.args), true;
            if (c == "reject_text") return call.responder.reject("it went wrong"), true;
            if (c == "reject_object")
              return call.responder.reject(fw::Json{{"kind", "OFFLINE"}, {"message", "offline"}}), true;
            if (c == "count") return call.responder.resolve(++the_seen.counted), true;
            if (c == "quick") {
              // The responder moves into the task because the answer is given after this handler
              // has returned.
              app.runtime().spawn([responder = std::move(call.responder)]() mutable -> fw::Task<> {
                co_await fw::sleep_for(1ms);
                responder.resolve("quick");
              });
              return true;
            }
            if (c == "block") {
              auto& rt = app.runtime();
              rt.spawn([&rt, responder = std::move(call.responder)]() mutable -> fw::Task<> {
                co_await rt.blocking([] {
                  std::unique_lock lock(the_seen.mutex);
                  ++the_seen.blocks_waiting;
                  // The wait gives up the mutex while it sleeps, so release_blocking() can set the
                  // flag. If the flag is already set, the wait ends at once: a test has to call
                  // hold_blocking() before it invokes "block".
                  the_seen.cv.wait(lock, [] { return the_seen.release; });
                  --the_seen.blocks_waiting;
                });
                responder.resolve("unblocked");
                // Counted after resolve, so a test that sees the number rise knows that the answer
                // has been handed over.
                ++the_seen.blocks_answered;
              });
              return true;
            }
            return false;
          })
          .build(std::move(ctx));
  if (!built) {
    std::fprintf(stderr, "could not build the test application: %s\n", built.error().c_str());
    std::exit(1);
  }
  return *built;
}

}  // namespace

fw::App& app() { return *the_app; }
Seen& seen() { return the_seen; }

void hold_blocking() {
  std::lock_guard lock(the_seen.mutex);
  the_seen.release = false;
}

void release_blocking() {
  {
    // The flag changes under the mutex, so a waiter cannot miss it between its check and its
    // sleep. The lock ends before the notification, so that woken threads do not run straight into
    // a held mutex.
    std::lock_guard lock(the_seen.mutex);
    the_seen.release = true;
  }
  the_seen.cv.notify_all();
}
std::string temp_dir() { return the_temp; }
std::string remote_base() { return the_remote; }

// Must run on the thread that owns the default main context. The condition is checked first, so
// one that already holds returns true without a turn of the loop. It may itself pump, as a
// condition that calls run_js does, because every call has its own timer and deadline.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Wakes the loop now and then, so that conditions met by other threads are seen.
  guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ok = false;
      break;
    }
    // Blocks until some source is ready; the 10 ms timer bounds that sleep, and without it an idle
    // loop might never get back to the deadline check.
    g_main_context_iteration(nullptr, TRUE);
  }
  // The timer's callback always asks to continue, so the source would outlive this call if it were
  // not removed.
  g_source_remove(tick);
  return ok;
}

void pump_for(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  // The extra second lets the condition end the wait and not the time limit: for 300 ms the limit
  // is 1300 ms.
  pump_until([&] { return std::chrono::steady_clock::now() >= until; }, d + 1s);
}

GtkWindow* window_titled(const std::string& title) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    // A window without a title gives null, hence the check before the comparison. If several
    // windows share the title, the last in the list wins, so tests should keep titles distinct.
    if (t && title == t) found = GTK_WINDOW(l->data);
  }
  // Frees the list but not the windows; the returned pointer is borrowed and holds only while its
  // window exists.
  g_list_free(all);
  return found;
}

namespace {
void find_view(GtkWidget* widget, gpointer out) {
  // The web view test comes first because a WebKitWebView is itself a GTK container, and the other
  // branch would search inside it.
  if (WEBKIT_IS_WEB_VIEW(widget)) *static_cast<WebKitWebView**>(out) = WEBKIT_WEB_VIEW(widget);
  else if (GTK_IS_CONTAINER(widget)) gtk_container_foreach(GTK_CONTAINER(widget), find_view, out);
}
}  // namespace

WebKitWebView* view_of(GtkWindow* window) {
  WebKitWebView* view = nullptr;
  if (window) find_view(GTK_WIDGET(window), &view);
  return view;
}

WebKitWebView* view_titled(const std::string& title) { return view_of(window_titled(title)); }

// The body becomes that of an async function, so it has to use return to give a value and may use
// await. A thrown error or a rejected promise comes back as the error text.
std::expected<fw::Json, std::string> run_js(WebKitWebView* view, const std::string& body, const char* world) {
  struct Result {
    bool done = false;
    std::expected<fw::Json, std::string> value = fw::Json();
  } result;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, world, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (!v) {
          r->value = std::unexpected(std::string(error ? error->message : "failed"));
          if (error) g_error_free(error);
        } else {
          // undefined has no JSON form, so it is given as null.
          if (jsc_value_is_undefined(v) || jsc_value_is_null(v)) {
            r->value = fw::Json();
          } else {
            // Keys in byte order, as the tests write their expectations.
            gchar* json = jsc_value_to_json(v, 0);
            // Parsing runs with exceptions off, since none may pass through the C code that calls
            // this callback.
            r->value = json ? fw::Json(nlohmann::json::parse(json, nullptr, false)) : fw::Json();
            g_free(json);
          }
          g_object_unref(v);
        }
        r->done = true;
      },
      &result);
  if (!pump_until([&] { return result.done; })) return std::unexpected(std::string("the script did not finish"));
  return result.value;
}

WebKitWebView* open_window(const std::string& label, const std::string& title, const std::string& url) {
  fw::WindowOptions o;
  o.label = label;
  o.title = title;
  o.url = url;
  o.width = 500;
  o.height = 400;
  auto w = app().create_window(o);
  // EXPECT and a null result, because the ASSERT macros work only in functions returning void;
  // callers assert on the pointer.
  EXPECT_TRUE(w.has_value()) << (w ? "" : w.error());
  if (!w) return nullptr;
  WebKitWebView* view = view_titled(title);
  EXPECT_NE(view, nullptr);
  if (!view) return nullptr;
  // A view whose load has not begun is not loading either, so an address is required as well.
  bool loaded = pump_until([&] { return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view); });
  EXPECT_TRUE(loaded);
  // The module script of the page runs after the document is parsed.
  auto ready = run_js(view, "await new Promise(r => document.readyState === 'complete' ? r() : "
                            "window.addEventListener('load', r)); return document.readyState;");
  EXPECT_TRUE(ready.has_value()) << (ready ? "" : ready.error());
  return view;
}

void close_window(const std::string& label) {
  // An unknown label is ignored. Otherwise the loop turns until the label is gone, after which it
  // can be used again.
  if (auto w = app().get_window(label)) {
    (void)w->close();
    pump_until([&] { return !app().get_window(label); });
  }
}

bool run_command(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The arguments were taken by value because argv needs writable strings; these pointers stay
  // valid as long as args is left unchanged.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GPid pid = 0;
  // The child must stay unreaped, or the watch below could not collect its status. A program that
  // cannot be started gives false.
  if (!g_spawn_async(nullptr, argv.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                     nullptr, &pid, nullptr))
    return false;
  // -1 stands for "still running". The watch stores the raw wait status, which is 0 only for a
  // normal exit with code 0.
  int status = -1;
  g_child_watch_add(pid, [](GPid p, gint s, gpointer data) {
    *static_cast<int*>(data) = s;
    g_spawn_close_pid(p);
  }, &status);
  return pump_until([&] { return status != -1; }) && status == 0;
}

fw::Json page_invoke(WebKitWebView* view, const std::string& command, const fw::Json& args) {
  // Dumping the command as JSON quotes and escapes it into a valid script literal. The catch turns
  // a rejection into a value, so run_js fails only when the script itself does.
  const std::string body = "try { return {ok: true, value: await window.__FW_IPC__.invoke(" +
                           fw::Json(command).dump() + ", " + args.dump() +
                           ")}; } catch (e) { return {ok: false, value: e}; }";
  auto r = run_js(view, body);
  // Keeps the shape of a refused command, so callers can read "ok" and "value" in this case too.
  if (!r) return fw::Json{{"ok", false}, {"value", "script failed: " + r.error()}};
  return *r;
}

}  // namespace fwtest

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs neither a display nor the application, so it ends before any set-up.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  fwtest::set_up_environment();
  if (!g_getenv("DISPLAY")) {
    std::fprintf(stderr, "the GUI tests need an X server (DISPLAY)\n");
    return 1;
  }
  fwtest::the_remote = fwtest::start_server();
  static fw::App app = fwtest::build_app();
  fwtest::the_app = &app;
  const int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  // Leaves without running static destructors or exit handlers, as the server thread is still
  // running and the application is a static object. _Exit need not flush the standard streams,
  // hence the fflush before it.
  std::_Exit(result);
}
