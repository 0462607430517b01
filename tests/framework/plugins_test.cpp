// The shell and dialog plugins' refusals and the icon decoder, without a display.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>

#include "answer.hpp"
#include "framework/app.hpp"
#include "framework/dialog.hpp"
#include "framework/icon.hpp"
#include "framework/shell.hpp"

namespace {

using fw::Json;
using fwtest::Answer;

class AllowAll : public fw::CommandAuthority {
 public:
  std::optional<std::string> authorize(std::string_view, const fw::Caller&) const override { return std::nullopt; }
};

// Shaped like the program's own scope: two help articles and one page of the web app.
const std::string scope =
    "(?:https://help\\.example\\.test/en/article/velquin-(?:sync-copy|rest-api)|"
    "https://app\\.example\\.test/sections/quaydeck/laboratories)";

struct ShellFixture {
  std::mutex mutex;
  std::vector<std::string> launched;
  std::optional<fw::App> app;

  explicit ShellFixture(Json settings) {
    fw::Context ctx;
    ctx.authority = std::make_shared<AllowAll>();
    ctx.plugin_settings = std::move(settings);
    auto built = fw::Builder()
                     .plugin(fw::shell_plugin([this](const std::string& target) -> std::expected<void, std::string> {
                       std::lock_guard lock(mutex);
                       launched.push_back(target);
                       return {};
                     }))
                     .build_headless(std::move(ctx));
    EXPECT_TRUE(built) << (built ? "" : built.error());
    if (built) app = *built;
  }

  Answer& open(Json args, Answer& answer) {
    fw::dispatch_command(*app, fw::CommandCall{"plugin:shell|open", std::move(args),
                                               fw::make_caller("main", "app://localhost/"), answer.responder()});
    EXPECT_TRUE(answer.wait());
    return answer;
  }
};

TEST(ShellPlugin, OpensExactlyWhatTheScopeAdmits) {
  ShellFixture shell(Json{{"shell", {{"open", scope}}}});
  const std::vector<std::string> admitted = {
      "https://help.example.test/en/article/velquin-sync-copy",
      "https://help.example.test/en/article/velquin-rest-api",
      "https://app.example.test/sections/quaydeck/laboratories",
  };
  for (const auto& address : admitted) {
    SCOPED_TRACE(address);
    std::vector<std::string> refused = {
        address + "/",
        address + "?a",
        address + "#x",
        "http" + address.substr(5),
        "https://evil.example/?next=" + address,
        "https://evil.example/" + address,
        address.substr(0, address.size() - 1),
        " " + address,
    };
    const std::size_t before = shell.launched.size();
    for (const auto& bad : refused) {
      SCOPED_TRACE(bad);
      Answer answer;
      shell.open(Json{{"path", bad}}, answer);
      EXPECT_FALSE(answer.resolved);
      EXPECT_EQ(answer.value, "the open scope does not admit " + Json(bad).dump());
    }
    EXPECT_EQ(shell.launched.size(), before);  // nothing launched for a refusal
    Answer answer;
    shell.open(Json{{"path", address}}, answer);
    EXPECT_TRUE(answer.resolved) << answer.value;
    EXPECT_EQ(answer.value, nullptr);
  }
  EXPECT_EQ(shell.launched, admitted);
}

TEST(ShellPlugin, RefusesBadInputAndChosenPrograms) {
  ShellFixture shell(Json{{"shell", {{"open", scope}}}});
  const std::string ok = "https://help.example.test/en/article/velquin-rest-api";
  struct Case {
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Json::object(), "command plugin:shell|open missing required key path"},
      {Json{{"path", 7}},
       "invalid args `path` for command `plugin:shell|open`: invalid type: integer `7`, expected a string"},
      {Json{{"path", nullptr}},
       "invalid args `path` for command `plugin:shell|open`: invalid type: null, expected a string"},
      {Json{{"path", ok}, {"with", "/bin/sh"}}, "the program to open with is the desktop's choice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Answer answer;
    shell.open(c.args, answer);
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.value, c.error);
  }
  EXPECT_TRUE(shell.launched.empty());
}

TEST(ShellPlugin, WithoutAScopePagesOpenNothingWhileTheCoreOpensAnything) {
  ShellFixture shell(Json::object());
  Answer answer;
  shell.open(Json{{"path", "https://help.example.test/en/article/velquin-rest-api"}}, answer);
  EXPECT_FALSE(answer.resolved);
  EXPECT_TRUE(shell.launched.empty());
  ASSERT_TRUE(fw::shell_open(*shell.app, "/tmp/some log.txt"));
  EXPECT_EQ(shell.launched, std::vector<std::string>{"/tmp/some log.txt"});
}

TEST(ShellPlugin, AScopeThatDoesNotCompileStopsTheBuild) {
  fw::Context ctx;
  ctx.plugin_settings = Json{{"shell", {{"open", "(unclosed"}}}};
  auto built = fw::Builder().plugin(fw::shell_plugin()).build_headless(std::move(ctx));
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().starts_with("plugin shell could not start: the open scope does not compile")) << built.error();
  fw::Context other;
  other.plugin_settings = Json{{"shell", {{"open", 5}}}};
  EXPECT_FALSE(fw::Builder().plugin(fw::shell_plugin()).build_headless(std::move(other)));
}

TEST(OpenScope, AnchorsTheWholeExpression) {
  auto s = fw::OpenScope::compile("a|b");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->admits("a"));
  EXPECT_TRUE(s->admits("b"));
  EXPECT_FALSE(s->admits("ab"));
  EXPECT_FALSE(s->admits("xa"));
  EXPECT_FALSE(s->admits("bx"));
}

TEST(DialogPlugin, RefusesBadInput) {
  fw::Context ctx;
  ctx.authority = std::make_shared<AllowAll>();
  auto app = fw::Builder().plugin(fw::dialog_plugin()).build_headless(std::move(ctx));
  ASSERT_TRUE(app);
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"plugin:dialog|open", Json{{"options", "folder"}},
       "invalid args `options` for command `plugin:dialog|open`: invalid type: string \"folder\", expected struct "
       "OpenDialogOptions"},
      {"plugin:dialog|open", Json{{"options", {{"multiple", "yes"}}}},
       "invalid args `options` for command `plugin:dialog|open`: invalid type: string \"yes\", expected a boolean"},
      {"plugin:dialog|open", Json{{"options", {{"title", 3}}}},
       "invalid args `options` for command `plugin:dialog|open`: invalid type: integer `3`, expected a string"},
      // Options the plugin does not know are ignored: without a display the call fails only for that.
      {"plugin:dialog|open", Json{{"options", {{"directory", true}, {"colour", "red"}}}}, "no display"},
      {"plugin:dialog|message", Json{{"message", Json::array()}},
       "invalid args `message` for command `plugin:dialog|message`: invalid type: sequence, expected a string"},
      {"plugin:dialog|confirm", Json::object(), "command plugin:dialog|confirm missing required key message"},
      {"plugin:dialog|save", Json::object(), "Command plugin:dialog|save not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    Answer answer;
    fw::dispatch_command(*app, fw::CommandCall{c.command, c.args, fw::make_caller("main", "app://localhost/"),
                                               answer.responder()});
    ASSERT_TRUE(answer.wait());
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.value, c.error);
  }
}

TEST(Icon, DecodesAPngToRgba) {
  std::ifstream in(std::string(FW_TEST_PAGES_DIR) + "/sub/mark.png", std::ios::binary);
  std::vector<std::uint8_t> png{std::istreambuf_iterator<char>(in), {}};
  auto icon = fw::decode_png(png);
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->width, 4u);
  EXPECT_EQ(icon->height, 3u);
  ASSERT_EQ(icon->rgba.size(), 4u * 3u * 4u);
  // The image has no alpha: it becomes opaque. Pixel (1, 2) is (60, 160, 200).
  const std::size_t at = (2 * 4 + 1) * 4;
  EXPECT_EQ(std::vector<int>(icon->rgba.begin() + at, icon->rgba.begin() + at + 4), (std::vector<int>{60, 160, 200, 255}));

  std::vector<std::uint8_t> truncated(png.begin(), png.begin() + 30);
  EXPECT_FALSE(fw::decode_png(truncated));
  std::vector<std::uint8_t> junk = {1, 2, 3};
  EXPECT_FALSE(fw::decode_png(junk));
}

}  // namespace
