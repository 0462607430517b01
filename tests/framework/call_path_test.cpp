// The call path of page commands without a display: authority, plugins, the program's handler,
// the event plugin and the asynchronous runtime behind them.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>
#include <stdexcept>

#include "answer.hpp"
#include "framework/app.hpp"
#include "framework/args.hpp"

namespace {

using fw::Json;
using fwtest::Answer;

// Refuses the names it is given, and the program's own commands from pages not of the app.
class TestAuthority : public fw::CommandAuthority {
 public:
  explicit TestAuthority(std::set<std::string> refused) : refused_(std::move(refused)) {}
  std::optional<std::string> authorize(std::string_view command, const fw::Caller& caller) const override {
    if (refused_.contains(std::string(command)) || (!command.starts_with("plugin:") && !caller.local))
      return "Command " + std::string(command) + " not allowed by ACL";
    return std::nullopt;
  }

 private:
  std::set<std::string> refused_;
};

class ProbePlugin : public fw::Plugin {
 public:
  std::string name() const override { return "probe"; }
  bool handle(fw::App&, std::string_view command, fw::CommandCall& call) override {
    if (command != "ping") return false;
    call.responder.resolve("pong");
    return true;
  }
};

struct Ran {
  std::atomic<int> handler{0};
};

fw::App headless_app(std::shared_ptr<const fw::CommandAuthority> authority, std::shared_ptr<Ran> ran) {
  fw::Context ctx;
  ctx.authority = std::move(authority);
  ctx.product_name = "Probe Program";
  ctx.version = "1.2.3";
  ctx.identifier = "org.example.probe";
  auto app = fw::Builder()
                 .plugin(std::make_shared<ProbePlugin>())
                 .manage(ran)
                 .invoke_handler([](fw::App& app, fw::CommandCall& call) {
                   app.state<Ran>()->handler++;
                   if (call.command == "echo") {
                     call.responder.resolve(call.args);
                     return true;
                   }
                   if (call.command == "reject_text") {
                     call.responder.reject("it went wrong");
                     return true;
                   }
                   if (call.command == "reject_object") {
                     call.responder.reject(Json{{"kind", "OFFLINE"}, {"message", "offline"}});
                     return true;
                   }
                   if (call.command.starts_with("boom")) throw std::runtime_error("secret payload");
                   return false;
                 })
                 .build_headless(std::move(ctx));
  EXPECT_TRUE(app.has_value());
  return *app;
}

fw::CommandCall make_call(std::string command, Json args, std::string url, Answer& answer) {
  return fw::CommandCall{std::move(command), std::move(args), fw::make_caller("main", std::move(url)),
                         answer.responder()};
}

struct CallCase {
  std::string command;
  std::string url;
  bool resolved;
  Json value;
  int handler_runs;
};

TEST(CallPath, AuthorityThenPluginThenHandlerThenNotFound) {
  const std::string app_page = "app://localhost/index.html";
  const std::vector<CallCase> cases = {
      {"echo", app_page, true, Json{{"a", 1}}, 1},
      {"reject_text", app_page, false, "it went wrong", 1},
      {"reject_object", app_page, false, Json{{"kind", "OFFLINE"}, {"message", "offline"}}, 1},
      {"Echo", app_page, false, "Command Echo not found", 1},
      {"echo ", app_page, false, "Command echo  not found", 1},
      {"echo", "https://evil.example/", false, "Command echo not allowed by ACL", 0},
      {"refused", app_page, false, "Command refused not allowed by ACL", 0},
      {"plugin:probe|ping", app_page, true, "pong", 0},
      {"plugin:probe|ping", "https://evil.example/", true, "pong", 0},
      {"plugin:probe|nope", app_page, false, "Command plugin:probe|nope not found", 0},
      {"plugin:nobody|ping", app_page, false, "Command plugin:nobody|ping not found", 0},
      {"plugin:probe", app_page, false, "Command plugin:probe not found", 0},
      {"boom", app_page, false, "Command boom failed", 1},
      {"plugin:app|name", app_page, true, "Probe Program", 0},
      {"plugin:app|version", app_page, true, "1.2.3", 0},
      {"plugin:app|identifier", app_page, true, "org.example.probe", 0},
      {"plugin:app|bundle_type", app_page, false, "Command plugin:app|bundle_type not found", 0},
      {"plugin:window|title", app_page, false, "window not found: main", 0},
      {"plugin:window|maximize", app_page, false, "Command plugin:window|maximize not found", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " from " + c.url);
    auto ran = std::make_shared<Ran>();
    auto app = headless_app(std::make_shared<TestAuthority>(std::set<std::string>{"refused"}), ran);
    Answer answer;
    fw::dispatch_command(app, make_call(c.command, Json{{"a", 1}}, c.url, answer));
    ASSERT_TRUE(answer.wait());
    EXPECT_EQ(answer.resolved, c.resolved);
    EXPECT_EQ(answer.value, c.value);
    EXPECT_EQ(ran->handler.load(), c.handler_runs);
  }
}

// A command's name is the page's choice: the line that reports its failure shows it escaped, so
// that control characters can neither forge log lines nor drive a terminal.
TEST(CallPath, AFailedCommandIsReportedOnOneLineWithItsNameEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"boom", "boom"},
      {"boom\n[1700000000] engine: handshake complete", "boom\\x0a[1700000000] engine: handshake complete"},
      {"boom\r\x1b[2K\x1b[31mred", "boom\\x0d\\x1b[2K\\x1b[31mred"},
      {"boom\\x0a", "boom\\x5cx0a"},
      {"boom\xc2\x9b" "2J \xff\xfe", "boom\\xc2\\x9b2J \\xff\\xfe"},
      {"boom \xc3\xa9t\xc3\xa9 \xe2\x80\xa8", "boom \xc3\xa9t\xc3\xa9 \xe2\x80\xa8"},
  };
  auto app = headless_app(std::make_shared<TestAuthority>(std::set<std::string>{}), std::make_shared<Ran>());
  for (const auto& [name, shown] : cases) {
    SCOPED_TRACE(shown);
    Answer answer;
    ::testing::internal::CaptureStderr();
    fw::dispatch_command(app, make_call(name, Json::object(), "app://localhost/", answer));
    ASSERT_TRUE(answer.wait());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "command " + shown + " failed with an exception\n");
    EXPECT_EQ(answer.value, "Command " + name + " failed");
  }
}

TEST(CallPath, WithoutAuthorityEveryCallIsRefused) {
  auto ran = std::make_shared<Ran>();
  auto app = headless_app(nullptr, ran);
  Answer answer;
  fw::dispatch_command(app, make_call("echo", Json::object(), "app://localhost/", answer));
  ASSERT_TRUE(answer.wait());
  EXPECT_EQ(answer.value, "Command echo not allowed by ACL");
  EXPECT_EQ(ran->handler.load(), 0);
}

TEST(CallPath, ArgumentsThatAreNoObjectBecomeAnEmptyObject) {
  auto app = headless_app(std::make_shared<TestAuthority>(std::set<std::string>{}), std::make_shared<Ran>());
  Answer answer;
  fw::dispatch_command(app, make_call("echo", Json::array({1, 2}), "app://localhost/", answer));
  ASSERT_TRUE(answer.wait());
  EXPECT_EQ(answer.value, Json::object());
}

TEST(Caller, OriginComesFromTheAddress) {
  struct Case {
    std::string url, origin;
    bool local;
  };
  const std::vector<Case> cases = {
      {"app://localhost/index.html#agent", "app://localhost", true},
      {"APP://LocalHost/x", "app://localhost", true},
      {"app://localhost.evil/x", "app://localhost.evil", false},
      {"app://other/", "app://other", false},
      {"https://tessara.example.com/sign-in?x=1", "https://tessara.example.com", false},
      {"https://tessara.example.com:443/", "https://tessara.example.com", false},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", false},
      {"https://user:pw@host.example/", "https://host.example", false},
      {"about:blank", "", false},
      {"not a url", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto caller = fw::make_caller("agent", c.url);
    EXPECT_EQ(caller.origin, c.origin);
    EXPECT_EQ(caller.local, c.local);
    EXPECT_EQ(caller.window, "agent");
    EXPECT_EQ(caller.webview, "agent");
    EXPECT_EQ(caller.url, c.url);
  }
}

TEST(EventPlugin, PageEmitReachesCoreListenersWithItsWindow) {
  auto app = headless_app(std::make_shared<TestAuthority>(std::set<std::string>{}), std::make_shared<Ran>());
  std::vector<fw::Event> seen;
  std::mutex m;
  app.listen("ping", [&](const fw::Event& e) {
    std::lock_guard lock(m);
    seen.push_back(e);
  });
  auto other = app.listen("other", [&](const fw::Event& e) { seen.push_back(e); });
  app.unlisten(other);

  Answer answer;
  fw::dispatch_command(app, make_call("plugin:event|emit", Json{{"event", "ping"}, {"payload", {{"n", 7}}}},
                                      "app://localhost/", answer));
  ASSERT_TRUE(answer.wait());
  EXPECT_TRUE(answer.resolved);
  Answer unheard;
  fw::dispatch_command(app, make_call("plugin:event|emit", Json{{"event", "other"}}, "app://localhost/", unheard));
  ASSERT_TRUE(unheard.wait());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "ping");
  EXPECT_EQ(seen[0].window, "main");
  EXPECT_EQ(seen[0].payload, (Json{{"n", 7}}));
}

TEST(EventPlugin, RefusesBadAndReservedNames) {
  struct Case {
    std::string command;
    Json args;
    std::string starts_with;
  };
  const std::vector<Case> cases = {
      {"plugin:event|emit", Json{{"event", "fw://drag-drop"}, {"payload", Json::object()}}, "Event fw://drag-drop is reserved"},
      {"plugin:event|emit", Json{{"event", "a b"}}, "Event name \"a b\" is not valid"},
      {"plugin:event|emit", Json{{"event", ""}}, "Event name \"\" is not valid"},
      {"plugin:event|emit", Json::object(), "command plugin:event|emit missing required key event"},
      {"plugin:event|listen", Json{{"event", 5}}, "invalid args `event` for command `plugin:event|listen`"},
      {"plugin:event|unlisten", Json{{"event", "x"}, {"eventId", -1}}, "invalid args `eventId`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto app = headless_app(std::make_shared<TestAuthority>(std::set<std::string>{}), std::make_shared<Ran>());
    bool heard = false;
    app.listen("fw://drag-drop", [&](const fw::Event&) { heard = true; });
    Answer answer;
    fw::dispatch_command(app, make_call(c.command, c.args, "app://localhost/", answer));
    ASSERT_TRUE(answer.wait());
    EXPECT_FALSE(answer.resolved);
    ASSERT_TRUE(answer.value.is_string());
    EXPECT_TRUE(answer.value.get<std::string>().starts_with(c.starts_with)) << answer.value;
    EXPECT_FALSE(heard);
  }
}

TEST(EventPlugin, ListenGivesDistinctIds) {
  auto app = headless_app(std::make_shared<TestAuthority>(std::set<std::string>{}), std::make_shared<Ran>());
  Answer a, b, c;
  fw::dispatch_command(app, make_call("plugin:event|listen", Json{{"event", "x"}}, "app://localhost/", a));
  fw::dispatch_command(app, make_call("plugin:event|listen", Json{{"event", "x"}}, "app://localhost/", b));
  ASSERT_TRUE(a.wait() && b.wait());
  EXPECT_TRUE(a.value.is_number_unsigned());
  EXPECT_NE(a.value, b.value);
  fw::dispatch_command(app, make_call("plugin:event|unlisten", Json{{"event", "x"}, {"eventId", a.value}},
                                      "app://localhost/", c));
  ASSERT_TRUE(c.wait());
  EXPECT_TRUE(c.resolved);
}

TEST(ManagedValues, LookedUpByType) {
  struct First {
    int v = 1;
  };
  struct Second {
    int v = 2;
  };
  fw::Context ctx;
  auto app = fw::Builder().manage(std::make_shared<First>()).build_headless(ctx);
  ASSERT_TRUE(app);
  app->manage(std::make_shared<Second>());
  EXPECT_EQ(app->state<First>()->v, 1);
  EXPECT_EQ(app->state<Second>()->v, 2);
  EXPECT_EQ(app->try_state<Ran>(), nullptr);
}

TEST(ManagedValuesDeathTest, SecondRegistrationOfATypeIsFatal) {
  struct Value {};
  EXPECT_DEATH(
      {
        fw::Builder b;
        b.manage(std::make_shared<Value>());
        b.manage(std::make_shared<Value>());
      },
      "already registered");
  EXPECT_DEATH(
      {
        auto app = fw::Builder().build_headless(fw::Context{});
        app->manage(std::make_shared<Value>());
        app->manage(std::make_shared<Value>());
      },
      "already registered");
  EXPECT_DEATH({ (void)fw::Builder().build_headless(fw::Context{})->state<Value>(); }, "no managed value");
}

// The set-up hook's error ends the program with its own line and a panic's status; the caller of
// the build never sees it, so no other text can take its place.
TEST(SetupHookDeathTest, AnErrorStopsTheProgramWithTheSetUpText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto app = fw::Builder()
                       .setup([](fw::App&) -> std::expected<void, std::string> {
                         return std::unexpected(std::string("the menu bar could not be set"));
                       })
                       .build_headless(fw::Context{});
        std::fprintf(stderr, "the build returned: %s\n", app ? "an application" : app.error().c_str());
        std::_Exit(0);
      },
      testing::ExitedWithCode(101), "Failed to setup app: the menu bar could not be set\n");
}

}  // namespace
