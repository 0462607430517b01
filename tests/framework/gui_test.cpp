// Windows, the command bridge, the content security policy, events and the runtime, seen from real
// web views under an X server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <optional>
#include <sstream>

#include "gui_harness.hpp"
#include "json/read.hpp"

extern char** environ;

namespace {

using fw::Json;
using namespace fwtest;

// Pages build their objects in their own member order; these tests compare content only.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

// A script for the bridge's own world that posts `message` (an expression) to the core's handler and
// returns the core's answer, which comes as the text of the rejection; a resolved promise is none.
std::string post_to_core(const std::string& message) {
  return "try { await window.webkit.messageHandlers.fw.postMessage(" + message +
         "); return 'no answer'; } catch (e) { return JSON.parse(e.message); }";
}

TEST(Windows, APageReadsItsTitleAndClosesItsOwnWindow) {
  WebKitWebView* own = open_window("w-own", "Its own title", "index.html");
  ASSERT_NE(own, nullptr);
  ASSERT_NE(open_window("w-other", "Another window", "index.html"), nullptr);
  EXPECT_EQ(unordered(page_invoke(own, "plugin:window|title", Json::object())),
            unordered(Json{{"ok", true}, {"value", "Its own title"}}));
  // A label in the arguments does not reach another window. The window may be gone before its
  // page reads the answer, so only what happens to the windows is checked.
  (void)page_invoke(own, "plugin:window|close", Json{{"label", "w-other"}});
  EXPECT_TRUE(pump_until([] { return !app().get_window("w-own"); }));
  EXPECT_TRUE(app().get_window("w-other"));
  close_window("w-other");
}

TEST(Windows, OpenWithTitleOnAnAppPage) {
  WebKitWebView* view = open_window("w-title", "A window with a title", "index.html");
  ASSERT_NE(view, nullptr);
  EXPECT_STREQ(webkit_web_view_get_uri(view), "app://localhost/index.html");
  auto window = app().get_window("w-title");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->url().value_or(""), "app://localhost/index.html");
  EXPECT_TRUE(window->is_visible().value_or(false));
  EXPECT_EQ(window->scale_factor().value_or(0), 1.0);
  ASSERT_TRUE(window->set_position({40, 50}));
  ASSERT_TRUE(window->hide());
  EXPECT_FALSE(window->is_visible().value_or(true));
  ASSERT_TRUE(window->show());
  ASSERT_TRUE(window->unminimize());
  ASSERT_TRUE(window->set_focus());
  ASSERT_TRUE(window->request_attention());
  EXPECT_TRUE(window->outer_position().has_value());
  auto labels = app().window_labels();
  EXPECT_NE(std::find(labels.begin(), labels.end(), "w-title"), labels.end());

  auto again = app().create_window({.label = "w-title"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a window labelled w-title already exists");
  close_window("w-title");
  EXPECT_FALSE(app().get_window("w-title"));
  EXPECT_EQ(window->show().error(), "window w-title not found");
  EXPECT_EQ(window->eval("1").error(), "window w-title not found");
  EXPECT_FALSE(app().emit_to("w-title", "x", nullptr));
}

TEST(Bridge, ResolvesRejectsWithTextAndWithObject) {
  WebKitWebView* view = open_window("w-calls", "Calls", "index.html");
  ASSERT_NE(view, nullptr);
  struct Case {
    std::string command;
    Json args, expected;
  };
  const std::vector<Case> cases = {
      {"echo", Json{{"n", 1}, {"s", "é"}}, Json{{"ok", true}, {"value", {{"n", 1}, {"s", "é"}}}}},
      {"reject_text", Json::object(), Json{{"ok", false}, {"value", "it went wrong"}}},
      {"reject_object", Json::object(), Json{{"ok", false}, {"value", {{"kind", "OFFLINE"}, {"message", "offline"}}}}},
      {"nothing_here", Json::object(), Json{{"ok", false}, {"value", "Command nothing_here not found"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(unordered(page_invoke(view, c.command, c.args)), unordered(c.expected));
  }
  close_window("w-calls");
}

TEST(Bridge, PagesOfAnotherOriginReachNothing) {
  const int before = seen().counted;
  WebKitWebView* view = open_window("w-remote", "Remote page", remote_base() + "/page.html");
  ASSERT_NE(view, nullptr);
  auto visible = run_js(view, "return [typeof window.__FW_IPC__, typeof (window.webkit && "
                              "window.webkit.messageHandlers && window.webkit.messageHandlers.fw)];");
  ASSERT_TRUE(visible);
  EXPECT_EQ(*visible, Json::array({"undefined", "undefined"}));

  // Even a script that reaches the handler itself is refused: the origin is the view's, not the
  // page's own claim.
  for (const std::string& claimed : std::vector<std::string>{"app://localhost", remote_base()}) {
    SCOPED_TRACE(claimed);
    auto answer = run_js(view,
                         post_to_core("JSON.stringify({id: 1, cmd: 'count', args: {}, origin: " + Json(claimed).dump() +
                                      "})"),
                         "fw-bridge");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["ok"], false);
    EXPECT_TRUE((*answer)["value"].get<std::string>().starts_with("Command count not allowed")) << *answer;
  }
  EXPECT_EQ(seen().counted.load(), before);
  // Nor does it get the app's files.
  auto fetched = run_js(view, "try { await fetch('app://localhost/index.html'); return 'fetched'; } "
                              "catch (e) { return 'refused'; }");
  ASSERT_TRUE(fetched);
  EXPECT_EQ(*fetched, "refused");
  close_window("w-remote");
}

TEST(Bridge, FramesOfAnotherOriginInsideAnAppPageReachNothing) {
  const std::string frame = remote_base() + "/frame.html";
  WebKitWebView* view = open_window("w-frame", "Frame host", "index.html#frame=" + frame);
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(pump_until([&] {
    auto n = run_js(view, "return window.frameReports.length;");
    return n && *n == 1;
  }));
  auto report = run_js(view, "return window.frameReports[0];");
  ASSERT_TRUE(report);
  EXPECT_EQ(unordered(*report), unordered(Json{{"handler", "undefined"}, {"shim", "undefined"}, {"parentShim", "blocked"}}));
  // The frame's forged requests went through the page before this call: had the relay taken one,
  // the count would be two.
  const int before = seen().counted;
  auto answer = page_invoke(view, "count", Json::object());
  EXPECT_EQ(unordered(answer), unordered(Json{{"ok", true}, {"value", before + 1}}));
  close_window("w-frame");
}

// A window of the program's own pages shows nothing else: a page that sends it elsewhere stays
// where it is, with its bridge; moves between the program's own pages go on as before.
TEST(Windows, AnAppWindowIsNeverTakenAwayFromTheAppsPages) {
  WebKitWebView* view = open_window("w-stay", "Stays home", "index.html");
  ASSERT_NE(view, nullptr);
  auto window = app().get_window("w-stay");
  const std::string home = window->url().value_or("");
  ASSERT_EQ(home, "app://localhost/index.html");
  const std::string elsewhere[] = {remote_base() + "/page.html", "data:text/html,<p>elsewhere</p>",
                                   "file:///etc/hostname", "about:blank"};
  for (const auto& target : elsewhere) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(run_js(view, "window.stillHere = true; location.href = " + Json(target).dump() + "; return true;"));
    pump_for(1000ms);
    EXPECT_EQ(window->url().value_or(""), home);
    EXPECT_EQ(*run_js(view, "return window.stillHere === true;"), true);
    EXPECT_EQ(page_invoke(view, "plugin:app|name", Json::object())["ok"], true);
  }
  ASSERT_TRUE(run_js(view, "location.href = 'app://localhost/index.html?again'; return true;"));
  EXPECT_TRUE(pump_until([&] { return window->url().value_or("") == "app://localhost/index.html?again"; }, 10s));
  close_window("w-stay");
}

TEST(Bridge, MalformedMessagesAreRefused) {
  WebKitWebView* view = open_window("w-bad", "Bad messages", "index.html");
  ASSERT_NE(view, nullptr);
  for (const std::string& message : std::vector<std::string>{"42", "'not json'", "JSON.stringify([1,2])", "JSON.stringify({cmd: 5})",
                                    "JSON.stringify({cmd: 'echo'})"}) {
    SCOPED_TRACE(message);
    auto answer = run_js(view, post_to_core(message), "fw-bridge");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["ok"], false);
  }
  // Junk posted in the main world is ignored, and the bridge still works.
  ASSERT_TRUE(run_js(view, "window.postMessage('{\"__fw\":\"request\",\"id\":\"x\"}', '*'); "
                           "window.postMessage({__fw: 'request'}, '*'); return true;"));
  EXPECT_EQ(page_invoke(view, "echo", Json{{"a", 1}})["ok"], true);
  close_window("w-bad");
}

TEST(Bridge, MessagesNestedPastTheReadersLimitAreRefused) {
  WebKitWebView* view = open_window("w-deep", "Deep messages", "index.html");
  ASSERT_NE(view, nullptr);
  // The message is one level and its arguments one more; the arrays inside make up the rest.
  const std::size_t limit = velquin::json_read::max_depth;
  for (const std::size_t levels : {limit, limit + 1}) {
    SCOPED_TRACE(levels);
    const std::string arrays = std::string(levels - 2, '[') + std::string(levels - 2, ']');
    auto answer = run_js(view, post_to_core("JSON.stringify({cmd: 'echo', origin: location.origin, args: {a: " +
                                            arrays + "}})"), "fw-bridge");
    ASSERT_TRUE(answer) << answer.error();
    if (levels <= limit) {
      EXPECT_EQ((*answer)["ok"], true) << answer->dump();
    } else {
      EXPECT_EQ(*answer, (Json{{"ok", false}, {"value", "malformed message"}}));
    }
  }
  close_window("w-deep");
}

TEST(Security, InlineScriptIsBlockedWhileThePagesOwnScriptRuns) {
  WebKitWebView* view = open_window("w-csp", "Policy", "index.html");
  ASSERT_NE(view, nullptr);
  auto ran = run_js(view, "return [window.inlineRan === true, window.pageScriptRan === true];");
  ASSERT_TRUE(ran);
  EXPECT_EQ(*ran, Json::array({false, true}));
  close_window("w-csp");
}

TEST(Events, CoreToPageAndPageToCoreWithItsWindow) {
  WebKitWebView* view = open_window("w-events", "Events", "index.html");
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(run_js(view, "window.stop = await window.__FW_IPC__.listen('core-news', "
                           "(e) => window.received.push(e.payload)); return true;"));
  app().emit("core-news", Json{{"n", 1}});
  ASSERT_TRUE(app().emit_to("w-events", "core-news", Json{{"n", 2}}));
  ASSERT_TRUE(pump_until([&] {
    auto n = run_js(view, "return window.received.length;");
    return n && *n == 2;
  }));
  EXPECT_EQ(*run_js(view, "return window.received;"), Json::array({{{"n", 1}}, {{"n", 2}}}));
  // After unlisten nothing more arrives, while a second listener still does.
  ASSERT_TRUE(run_js(view, "await window.stop(); await window.__FW_IPC__.listen('core-news', "
                           "(e) => window.received.push('second')); return true;"));
  app().emit("core-news", Json{{"n", 3}});
  ASSERT_TRUE(pump_until([&] {
    auto n = run_js(view, "return window.received.length;");
    return n && *n == 3;
  }));
  EXPECT_EQ((*run_js(view, "return window.received;"))[2], "second");

  std::vector<fw::Event> heard;
  auto window = app().get_window("w-events");
  ASSERT_TRUE(window);
  auto id = window->listen("page-news", [&](const fw::Event& e) { heard.push_back(e); });
  auto answer = run_js(view, "return await window.__FW_IPC__.emit('page-news', {from: 'page'});");
  ASSERT_TRUE(answer);
  ASSERT_TRUE(pump_until([&] { return !heard.empty(); }));
  EXPECT_EQ(heard[0].window, "w-events");
  EXPECT_EQ(heard[0].payload, (Json{{"from", "page"}}));
  app().unlisten(id);

  auto reserved = page_invoke(view, "plugin:event|emit", Json{{"event", "fw://drag-drop"}, {"payload", nullptr}});
  EXPECT_EQ(unordered(reserved), unordered(Json{{"ok", false}, {"value", "Event fw://drag-drop is reserved to the core"}}));
  close_window("w-events");
}

TEST(Runtime, FiftyAsynchronousCallsAnswerWhileOneCommandBlocks) {
  WebKitWebView* view = open_window("w-async", "Async", "index.html");
  ASSERT_NE(view, nullptr);
  hold_blocking();
  ASSERT_TRUE(run_js(view, "window.blocked = window.__FW_IPC__.invoke('block'); return true;"));
  auto quick = run_js(view, "const all = await Promise.all(Array.from({length: 50}, () => "
                            "window.__FW_IPC__.invoke('quick'))); return all.filter(v => v === 'quick').length;");
  ASSERT_TRUE(quick);
  EXPECT_EQ(*quick, 50);
  release_blocking();
  auto blocked = run_js(view, "return await window.blocked;");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(*blocked, "unblocked");
  close_window("w-async");
}

TEST(Runtime, AnswerToAPageThatIsGoneIsDropped) {
  WebKitWebView* view = open_window("w-gone", "Gone", "index.html");
  ASSERT_NE(view, nullptr);
  hold_blocking();
  const int answered = seen().blocks_answered;
  ASSERT_TRUE(run_js(view, "window.__FW_IPC__.invoke('block'); return true;"));
  ASSERT_TRUE(pump_until([] { return seen().blocks_waiting > 0; }));
  close_window("w-gone");
  release_blocking();
  // The answer goes to a page that is gone.
  ASSERT_TRUE(pump_until([&] { return seen().blocks_answered > answered; }));
  // The application carries on.
  WebKitWebView* other = open_window("w-after", "After", "index.html");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(page_invoke(other, "echo", Json::object())["ok"], true);
  close_window("w-after");
}

// The shape of the sign-in window: a page of another origin, no command bridge, one message the
// page may send, nothing of its own kept on disk, and no way to the app's pages.
TEST(Windows, PageWithoutBridgeSendsOnlyItsChannelsMessages) {
  const std::string origin = remote_base();
  fw::WindowOptions o;
  o.label = "w-channel";
  o.title = "Channel";
  o.url = origin + "/page.html";
  o.command_bridge = false;
  o.ephemeral = true;
  o.refuse_app_scheme = true;
  o.menu_bar = false;
  o.channels = {{"token-answer", origin}};
  o.init_scripts = {{"window.sendAnswer = (skip) => window.__FW_IPC__.emit('token-answer', {ok: true, skip});",
                     {origin + "/*"}}};
  auto window = app().create_window(o);
  ASSERT_TRUE(window) << window.error();
  WebKitWebView* view = view_titled("Channel");
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }));
  EXPECT_TRUE(webkit_web_view_is_ephemeral(view));

  // An app page that listens to the same event hears nothing of it: the remote page's messages are
  // for the core alone.
  WebKitWebView* listener = open_window("w-channel-listener", "Listener", "index.html");
  ASSERT_NE(listener, nullptr);
  ASSERT_TRUE(run_js(listener, "window.got = []; await window.__FW_IPC__.listen('token-answer',"
                               " (e) => window.got.push(e.payload)); return true;"));

  std::vector<fw::Event> heard;
  auto id = window->listen("token-answer", [&](const fw::Event& e) { heard.push_back(e); });
  ASSERT_TRUE(window->eval("window.sendAnswer(true)"));
  ASSERT_TRUE(pump_until([&] { return !heard.empty(); }));
  EXPECT_EQ(heard[0].window, "w-channel");
  EXPECT_EQ(heard[0].payload, (Json{{"ok", true}, {"skip", true}}));
  app().unlisten(id);
  pump_for(300ms);
  EXPECT_EQ(run_js(listener, "return window.got.length;").value_or(-1), 0);
  close_window("w-channel-listener");

  const int before = seen().counted;
  auto refused = run_js(view, "const ipc = window.__FW_IPC__; const out = [];"
                              "for (const f of [() => ipc.invoke('count'), () => ipc.emit('other-event', 1),"
                              " () => ipc.listen('token-answer', () => {})])"
                              " { try { await f(); out.push('ran'); } catch (e) { out.push(e); } } return out;");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, Json::array({"Command count not allowed by ACL", "Command plugin:event|emit not allowed by ACL",
                                   "Command plugin:event|listen not allowed by ACL"}));
  EXPECT_EQ(seen().counted.load(), before);

  // The same page and channel in a window the authority does not name: its message is refused.
  fw::WindowOptions other = o;
  other.label = "w-channel-other";
  other.title = "Channel elsewhere";
  auto elsewhere = app().create_window(other);
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  WebKitWebView* other_view = view_titled("Channel elsewhere");
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(other_view); }));
  std::vector<fw::Event> heard_elsewhere;
  auto other_id = app().listen("token-answer", [&](const fw::Event& e) { heard_elsewhere.push_back(e); });
  auto refused_elsewhere = run_js(other_view, "try { await window.__FW_IPC__.emit('token-answer', {ok: true});"
                                              " return 'ran'; } catch (e) { return e; }");
  ASSERT_TRUE(refused_elsewhere);
  EXPECT_EQ(*refused_elsewhere, "Command plugin:event|emit not allowed by ACL");
  pump_for(200ms);
  EXPECT_TRUE(heard_elsewhere.empty());
  app().unlisten(other_id);
  close_window("w-channel-other");

  ASSERT_TRUE(run_js(view, "window.location.href = 'app://localhost/index.html'; return true;"));
  pump_for(500ms);
  EXPECT_EQ(window->url().value_or(""), origin + "/page.html");

  fw::WindowOptions bad = o;
  bad.label = "w-channel-bad";
  bad.url = "index.html";
  EXPECT_FALSE(app().create_window(bad));
  close_window("w-channel");
}

TEST(Windows, EvalRunsInThePageWithoutWaiting) {
  WebKitWebView* view = open_window("w-eval", "Eval", "index.html");
  ASSERT_NE(view, nullptr);
  auto window = app().get_window("w-eval");
  ASSERT_TRUE(window->eval("window.fromCore = 41 + 1;"));
  ASSERT_TRUE(pump_until([&] {
    auto v = run_js(view, "return window.fromCore || 0;");
    return v && *v == 42;
  }));
  close_window("w-eval");
}

// The colour the X server shows at a point of a view, as red, green and blue.
std::array<int, 3> pixel_of(WebKitWebView* view, int x, int y) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
  if (!window || !gtk_widget_get_mapped(GTK_WIDGET(view))) return {-1, -1, -1};
  GtkAllocation at;
  gtk_widget_get_allocation(GTK_WIDGET(view), &at);
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(window, at.x + x, at.y + y, 1, 1);
  if (!pixels) return {-1, -1, -1};
  const guchar* p = gdk_pixbuf_read_pixels(pixels);
  std::array<int, 3> rgb{p[0], p[1], p[2]};
  g_object_unref(pixels);
  return rgb;
}

TEST(Windows, BackgroundColourShowsBeforeThePageHasLoaded) {
  // A server that takes the connection and never answers: the page stays loading.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  fw::WindowOptions o;
  o.label = "w-background";
  o.title = "Background before the page";
  o.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/never";
  o.width = 200;
  o.height = 150;
  o.background_color = fw::Color{38, 38, 38, 255};
  ASSERT_TRUE(app().create_window(o));
  WebKitWebView* view = view_titled(o.title);
  ASSERT_NE(view, nullptr);
  std::array<int, 3> seen{};
  const bool dark = pump_until([&] { return (seen = pixel_of(view, 100, 75)) == std::array{38, 38, 38}; }, 10s);
  EXPECT_TRUE(dark) << "the view shows " << seen[0] << "," << seen[1] << "," << seen[2];
  EXPECT_TRUE(webkit_web_view_is_loading(view));
  close_window("w-background");
  close(listener);
}

// ---- whole processes ----

struct Run {
  int status = -1;
  std::string out;
};

// How a probe runs: on the test's display unless `display` is given.
struct ProbeSetting {
  std::string display;
};

// Starts the probe program; `while_running` gets its pid and what it printed so far.
Run run_probe(const std::string& mode, const std::function<void(pid_t, const std::function<std::string()>&)>& while_running,
              const ProbeSetting& setting = {}) {
  const std::string out_path = temp_dir() + "/probe-" + mode + ".out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (setting.display.empty() || !std::string_view(*e).starts_with("DISPLAY=")) env.emplace_back(*e);
  if (!setting.display.empty()) env.push_back("DISPLAY=" + setting.display);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(FW_PROBE_APP), const_cast<char*>(mode.c_str()), nullptr};
  pid_t pid = -1;
  Run run;
  const bool started = posix_spawn(&pid, FW_PROBE_APP, &actions, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!started) return run;
  auto read_out = [&] {
    std::ifstream in(out_path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  if (while_running) while_running(pid, read_out);
  int status = 0;
  for (int i = 0; i < 6000; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      run.status = status;
      break;
    }
    usleep(10000);
  }
  if (run.status == -1) kill(pid, SIGKILL), waitpid(pid, &status, 0);
  run.out = read_out();
  return run;
}

bool wait_for_text(const std::function<std::string()>& read, const std::string& text) {
  for (int i = 0; i < 6000; ++i) {
    if (read().find(text) != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Process, TerminationSignalsRunTheExitEventOnceAndExitZero) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    auto run = run_probe("sigterm", [signal](pid_t pid, const auto& read) {
      ASSERT_TRUE(wait_for_text(read, "report loaded=true"));
      kill(pid, signal);
    });
    ASSERT_TRUE(WIFEXITED(run.status)) << run.out;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    EXPECT_EQ(count(run.out, "exit-event 0"), 1) << run.out;
  }
}

// The X server goes away under the program (a session ends, a test's server is stopped): the exit
// event runs before the process ends.
TEST(Process, ALostDisplayRunsTheExitEventBeforeTheEnd) {
  GPid xvfb = 0;
  gint display_out = -1;
  const char* argv[] = {"Xvfb",      "-displayfd", "1",   "-screen",  "0", "640x480x24",
                        "-nolisten", "tcp",        "-noreset", nullptr};
  ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                   G_SPAWN_STDERR_TO_DEV_NULL),
                                       nullptr, nullptr, &xvfb, nullptr, &display_out, nullptr, nullptr));
  std::string number;
  for (char c; read(display_out, &c, 1) == 1 && c != '\n';) number += c;
  close(display_out);
  ASSERT_FALSE(number.empty());
  auto run = run_probe("sigterm", [xvfb](pid_t, const auto& read) {
    ASSERT_TRUE(wait_for_text(read, "report loaded=true"));
    kill(xvfb, SIGKILL);
  }, {.display = ":" + number});
  waitpid(xvfb, nullptr, 0);
  ASSERT_TRUE(WIFEXITED(run.status)) << run.out;
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
  EXPECT_EQ(count(run.out, "exit-event 1"), 1) << run.out;
}

// One run of the probe: what the test does while it runs, the status it ends with, what it prints
// (each text's first appearance after the one before) and how many exit events it reports.
struct ProbeStep {
  std::string mode;
  std::function<void(pid_t, const std::function<std::string()>&)> while_running;
  int exit_code = 0;
  std::vector<std::string> printed_in_order;
  int exit_events = 1;
};

// Runs that follow each other share what the probe keeps on disk.
struct ProbeCase {
  std::string name;
  std::vector<ProbeStep> steps;
};

void sigterm_once_loaded(pid_t pid, const std::function<std::string()>& read) {
  ASSERT_TRUE(wait_for_text(read, "report loaded=true"));
  kill(pid, SIGTERM);
}

const ProbeCase probe_cases[] = {
    {"SigtermWhileTheApplicationIsBuiltTakesTheSamePath",
     {{"sigterm-early",
       [](pid_t pid, const std::function<std::string()>& read) {
         ASSERT_TRUE(wait_for_text(read, "setting up"));
         kill(pid, SIGTERM);
         // Sent while the set-up waits: now it may go on.
         std::ofstream("/tmp/fw-probe-" + std::to_string(pid) + ".signalled").close();
       },
       0, {}, 1}}},
    // The window of the start is on the screen before its page's process starts, which readies the
    // display's graphics on the thread that maps the window; the page still loads after it.
    {"TheStartsWindowMapsBeforeItsPagesProcessStarts",
     {{"start-marks", sigterm_once_loaded, 0,
       {" window mapped main\n", " web process starting\n", "report loaded=true"}, 1}}},
    {"EndsWhenNoVisibleWindowRemains", {{"close-last", nullptr, 0, {}, 1}}},
    {"LocalStorageOfTheAppOriginSurvivesARestart",
     {{"storage-write", nullptr, 0, {"report written=\"kept\""}, 1},
      {"storage-read", nullptr, 0, {"report stored=\"kept\""}, 1}}},
    // The set-up hook's error ends the program before its loop runs: its own line, a panic's status.
    {"AFailedSetUpStopsTheProgramWithItsText",
     {{"setup-fails", nullptr, 101, {"Failed to setup app: the probe was told to fail\n"}, 0}}},
};

void PrintTo(const ProbeCase& c, std::ostream* out) { *out << c.name; }

class ProbeRuns : public testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeRuns, EndAsTheyShould) {
  for (const ProbeStep& step : GetParam().steps) {
    SCOPED_TRACE(step.mode);
    auto run = run_probe(step.mode, step.while_running);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.out;
    EXPECT_EQ(WEXITSTATUS(run.status), step.exit_code) << run.out;
    std::optional<std::size_t> previous;
    for (const std::string& text : step.printed_in_order) {
      const auto at = run.out.find(text);
      ASSERT_NE(at, std::string::npos) << text << " in " << run.out;
      if (previous) EXPECT_LT(*previous, at) << text << " in " << run.out;
      previous = at;
    }
    EXPECT_EQ(count(run.out, "exit-event " + std::to_string(step.exit_code)), step.exit_events) << run.out;
    EXPECT_EQ(count(run.out, "exit-event "), step.exit_events) << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Process, ProbeRuns, testing::ValuesIn(probe_cases),
                         [](const testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

}  // namespace
