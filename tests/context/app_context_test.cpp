// Assembly of the application context, its hand-over to the framework, and the context thread.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "common/build_settings.hpp"
#include "context/app_context.hpp"
#include "context_test_pages.hpp"

namespace velquin {
namespace {

// Most tests start from this context; a test that needs a broken text calls build_app_context
// itself, because here a failure to build counts as a test failure.
AppContext built(ContextTexts texts = compiled_in_context_texts()) {
  auto context = build_app_context(ctxtest::pages(), texts);
  EXPECT_TRUE(context) << context.error();
  return std::move(*context);
}

TEST(AppContext, HoldsEveryPart) {
  const AppContext context = built();
  EXPECT_EQ(context.configuration.product_name, "Velquin Tessara Uploader");
  ASSERT_TRUE(context.window_icon);
  EXPECT_EQ(context.window_icon->width, 32u);
  EXPECT_EQ(context.window_icon->height, 32u);
  // 32 by 32 pixels of four bytes each.
  EXPECT_EQ(context.window_icon->pixels.size(), 4096u);
  EXPECT_FALSE(context.application_icon);
  EXPECT_FALSE(context.page_scripts);
  EXPECT_FALSE(context.configuration.app_settings.tray_icon);
  EXPECT_EQ(context.package_record.name, *context.configuration.product_name);
  // The version was parsed into a record of its own; turning it back into text has to give the
  // configured one.
  EXPECT_EQ(to_string(context.package_record.version), *context.configuration.version);
  ASSERT_TRUE(context.access_authority);
  EXPECT_EQ(context.access_authority->manifests().size(), 12u);
  // A fixed count, so adding or removing an allowed command has to be followed here and in the
  // context thread test below.
  EXPECT_EQ(context.access_authority->allowed_commands().size(), 95u);
}

TEST(AppContext, AssetTableAnswersAsTheOneGiven) {
  // The pages are fetched a second time, as the first table is handed over to the context being
  // built.
  const auto given = ctxtest::pages();
  const AppContext context = built();
  EXPECT_EQ(context.asset_table.paths(), given.paths());
  for (const auto path : given.paths()) {
    EXPECT_EQ(context.asset_table.find(path), given.find(path)) << path;
    EXPECT_EQ(context.asset_table.get(path), given.get(path)) << path;
  }
  // A path outside the table is answered with null.
  EXPECT_EQ(context.asset_table.find("/missing.html"), nullptr);
}

TEST(AppContext, EachCompiledInTextMustParse) {
  const ContextTexts good = compiled_in_context_texts();
  struct Case {
    ContextTexts texts;
    std::string error;
  };
  // Each case spoils one text and keeps the other good, so the error can come from that one alone.
  // The URL opens a bracket for an address and does not close it; the version lacks its third
  // number.
  for (const auto& c : {Case{{"http://[localhost/", good.version}, "invalid development URL"},
                        Case{{good.dev_url, "0.4"}, "invalid version"}}) {
    auto context = build_app_context(ctxtest::pages(), c.texts);
    ASSERT_FALSE(context);
    // Looks for the phrase anywhere in the message, which leaves room for the parser's own detail.
    EXPECT_NE(context.error().find(c.error), std::string::npos) << context.error();
  }
}

TEST(AppContext, FrameworkContextCarriesWhatTheFrameworkNeeds) {
  // The context is passed on as a temporary, so nothing here can look into it after the hand-over.
  const fw::Context context = to_framework_context(built());
  EXPECT_EQ(context.product_name, "Velquin Tessara Uploader");
  EXPECT_EQ(context.version, "0.4.0");
  EXPECT_EQ(context.identifier, build::identifier);
  ASSERT_EQ(context.windows.size(), 1u);
  const fw::WindowOptions& main = context.windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Velquin Tessara Uploader");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.width, 500);
  EXPECT_EQ(main.height, 600);
  EXPECT_FALSE(main.resizable);
  EXPECT_TRUE(main.create_at_start && main.visible && main.focused && main.decorations && main.drag_drop);
  ASSERT_TRUE(main.background_color);
  // Compared as one array so that a failure shows the four channels together; 255 makes the dark
  // grey opaque.
  EXPECT_EQ((std::array{main.background_color->r, main.background_color->g, main.background_color->b,
                        main.background_color->a}),
            (std::array<std::uint8_t, 4>{38, 38, 38, 255}));
  EXPECT_EQ(context.csp, content_security_policy);
  ASSERT_TRUE(context.default_icon);
  // The default icon is the 32 by 32 window icon's size in RGBA bytes.
  EXPECT_EQ(context.default_icon->rgba.size(), 4096u);
  EXPECT_EQ(context.plugin_settings.size(), 1u);
  EXPECT_TRUE(context.plugin_settings.at("shell").at("open").is_string());
  EXPECT_EQ(context.assets.size(), ctxtest::pages().size());
  ASSERT_TRUE(context.authority);
}

// The framework's call path asks the context's authority before any plugin or handler runs.
TEST(AppContext, CallPathConsultsTheAuthority) {
  auto app = fw::Builder()
                 .invoke_handler([](fw::App&, fw::CommandCall& call) {
                   // False means the command was not handled, which leads to the "not found"
                   // answer. A refusal by the authority reads differently, so the wording tells
                   // how far a call came.
                   if (call.command != "agent_state") return false;
                   call.responder.resolve("served");
                   return true;
                 })
                 .build_headless(to_framework_context(built()));
  ASSERT_TRUE(app) << app.error();

  struct Case {
    std::string command;
    std::string window;
    std::string url;
    bool resolved;
    fw::Json answer;
  };
  const std::string own = "app://localhost/index.html";
  // The web app's origin without its path, as a page in the sign-in window would have it.
  const std::string web_app = *web_app_origin(build::webapp_root) + "/";
  // The same command is served to the agent window's own page and refused to the sign-in window at
  // the web address. The last two cases get past the authority and fail later, as nothing
  // registered here answers them.
  const std::vector<Case> cases{
      {"plugin:dialog|open", "agent", own, false, "Command plugin:dialog|open not allowed by ACL"},
      {"plugin:window|close", "main", own, false, "Command plugin:window|close not allowed by ACL"},
      {"agent_state", "tessara-signin", web_app, false, "Command agent_state not allowed by ACL"},
      {"agent_state", "agent", own, true, "served"},
      {"no_such_command", "main", own, false, "Command no_such_command not found"},
      {"plugin:app|framework_version", "main", own, false, "Command plugin:app|framework_version not found"},
  };
  for (const auto& c : cases) {
    // Stays empty until the responder is called. It is new for each case, so an answer left over
    // from the case before cannot pass.
    std::optional<std::pair<bool, fw::Json>> answer;
    fw::CommandCall call{c.command, fw::Json::object(), fw::make_caller(c.window, c.url),
                         fw::Responder([&](bool resolved, fw::Json value) { answer.emplace(resolved, value); })};
    fw::dispatch_command(*app, std::move(call));
    // Checked straight after dispatch, so a call has to be answered before dispatch_command
    // returns.
    ASSERT_TRUE(answer) << c.command;
    EXPECT_EQ(answer->first, c.resolved) << c.command;
    EXPECT_EQ(answer->second, c.answer) << c.command;
  }
}

using ContextThreadDeathTest = testing::Test;

TEST(ContextThread, ReturnsTheContextBuiltOnTheThread) {
  const AppContext context = run_on_context_thread([] { return build_app_context(ctxtest::pages()); });
  EXPECT_EQ(context.access_authority->allowed_commands().size(), 95u);
}

TEST(ContextThreadDeathTest, FailedBuildExitsWith101AfterOneLine) {
  // This style starts the test program afresh for the child instead of only forking, which matters
  // because the code under test starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is anchored at both ends and allows no line break before the last one, so a second
  // line on stderr would fail it.
  EXPECT_EXIT(run_on_context_thread([] {
                ContextTexts texts = compiled_in_context_texts();
                texts.version = "0.4";
                return build_app_context(ctxtest::pages(), texts);
              }),
              testing::ExitedWithCode(101),
              "^the generated application context panicked during its creation: invalid version[^\n]*\n$");
  // An exception thrown on the thread ends the process like a returned error, and the line break
  // in its text becomes a blank so that the message stays one line. The return type is spelled out
  // because a body that only throws would be deduced as void.
  EXPECT_EXIT(run_on_context_thread([]() -> std::expected<AppContext, std::string> {
                throw std::runtime_error("broken\ninput");
              }),
              testing::ExitedWithCode(101),
              "^the generated application context panicked during its creation: broken input\n$");
}

// The entry's one call, with a compiled-in text broken the way a test build allows.
TEST(ContextThreadDeathTest, EntryCallEndsTheProcessWhenTheContextCannotBeBuilt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (!build::testing) GTEST_SKIP() << "only a test build can break the context";
  // The statement runs in the child process, so the variable set there does not reach the tests
  // that follow. The version ends in a hyphen with no pre-release part after it, which makes it
  // invalid.
  EXPECT_EXIT(
      {
        setenv("VELQUIN_TEST_BREAK_CONTEXT", "0.4.0-", 1);
        generate_app_context(ctxtest::pages());
      },
      testing::ExitedWithCode(101),
      "^the generated application context panicked during its creation: invalid version[^\n]*\n$");
}

}  // namespace
}  // namespace velquin
