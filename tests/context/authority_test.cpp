// The access authority: the program's own table and custom tables, case by case.
#include <gtest/gtest.h>

#include "common/build_settings.hpp"
#include "context/config.hpp"
#include "context/permissions.hpp"

namespace velquin {
namespace {

fw::Caller own_page(std::string label) {
  return fw::Caller{label, label, "app://localhost/index.html", "app://localhost", true};
}

fw::Caller remote_page(std::string webview, std::string url) {
  return fw::Caller{webview, webview, std::move(url), "", false};
}

std::string web_app() { return *web_app_origin(build::webapp_root); }

std::string web_app_host() { return parse_url(build::webapp_root)->host; }

const AccessAuthority& program_authority() {
  static const std::shared_ptr<AccessAuthority> authority = [] {
    auto manifests = build_plugin_manifests();
    EXPECT_TRUE(manifests) << manifests.error();
    auto grants = build_grant_table(*manifests);
    EXPECT_TRUE(grants) << grants.error();
    return new_access_authority(std::move(*manifests), std::move(*grants));
  }();
  return *authority;
}

struct Case {
  std::string what;
  std::string command;
  fw::Caller caller;
  bool admitted;
};

void check(const AccessAuthority& authority, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto refusal = authority.authorize(c.command, c.caller);
    if (c.admitted) {
      EXPECT_FALSE(refusal.has_value()) << c.what << ": " << *refusal;
    } else {
      ASSERT_TRUE(refusal.has_value()) << c.what;
      EXPECT_EQ(*refusal, "Command " + c.command + " not allowed by ACL") << c.what;
    }
  }
}

TEST(ProgramAuthority, AdmitsEachWindowExactlyItsCommands) {
  const auto signin = [](std::string suffix) { return remote_page("tessara-signin", web_app() + suffix); };
  check(program_authority(), {
      {"title from main", "plugin:window|title", own_page("main"), true},
      {"title from agent", "plugin:window|title", own_page("agent"), true},
      {"title from the sign-in page", "plugin:window|title", signin("/"), false},
      {"close from agent", "plugin:window|close", own_page("agent"), true},
      {"close from main", "plugin:window|close", own_page("main"), false},
      {"dialog open from main", "plugin:dialog|open", own_page("main"), true},
      {"dialog open from agent", "plugin:dialog|open", own_page("agent"), false},
      {"dialog message from agent", "plugin:dialog|message", own_page("agent"), false},
      {"dialog confirm from agent", "plugin:dialog|confirm", own_page("agent"), false},
      {"shell open from main", "plugin:shell|open", own_page("main"), true},
      {"shell open from agent", "plugin:shell|open", own_page("agent"), false},
      {"shell execute from main", "plugin:shell|execute", own_page("main"), false},
      {"shell spawn from main", "plugin:shell|spawn", own_page("main"), false},
      {"listen from agent", "plugin:event|listen", own_page("agent"), true},
      {"set_title from main", "plugin:window|set_title", own_page("main"), false},
      {"set_title from agent", "plugin:window|set_title", own_page("agent"), false},
      {"app name from agent", "plugin:app|name", own_page("agent"), true},
      {"app_hide from main", "plugin:app|app_hide", own_page("main"), false},
  });
}

TEST(ProgramAuthority, SignInPageMayOnlyEmit) {
  const auto signin = [](std::string suffix) { return remote_page("tessara-signin", web_app() + suffix); };
  check(program_authority(), {
      {"emit from main", "plugin:event|emit", own_page("main"), true},
      {"emit from agent", "plugin:event|emit", own_page("agent"), true},
      {"emit from the web app's root", "plugin:event|emit", signin("/"), true},
      {"emit from any path, query and fragment", "plugin:event|emit", signin("/sign-in/factor-one?a=1#top"), true},
      {"emit over http", "plugin:event|emit", remote_page("tessara-signin", "http://" + web_app_host() + "/"), false},
      {"emit from another host", "plugin:event|emit", remote_page("tessara-signin", "https://example.com/"), false},
      {"emit from a host that starts like the web app's", "plugin:event|emit",
       remote_page("tessara-signin", web_app() + ".example.com/"), false},
      {"emit with the web app as user name", "plugin:event|emit",
       remote_page("tessara-signin", "https://" + web_app_host() + "@example.com/"), false},
      {"emit from another port", "plugin:event|emit", signin(":8443/"), false},
      {"emit from the web app in another webview", "plugin:event|emit", remote_page("main", web_app() + "/"), false},
      {"emit from an own page in the sign-in webview", "plugin:event|emit", own_page("tessara-signin"), false},
      {"emit_to from the sign-in page", "plugin:event|emit_to", signin("/"), false},
      {"listen from the sign-in page", "plugin:event|listen", signin("/"), false},
      {"close from the sign-in page", "plugin:window|close", signin("/"), false},
      {"dialog open from the sign-in page", "plugin:dialog|open", signin("/"), false},
      {"own command from the sign-in page", "agent_state", signin("/"), false},
      {"another own command from the sign-in page", "start_sync", signin("/"), false},
  });
}

TEST(ProgramAuthority, OwnCommandsServeOwnPagesInAnyWindow) {
  check(program_authority(), {
      {"agent_state from main", "agent_state", own_page("main"), true},
      {"agent_state from agent", "agent_state", own_page("agent"), true},
      {"start_sync from main", "start_sync", own_page("main"), true},
      {"an unknown own command is left to the dispatcher", "no_such_command", own_page("main"), true},
      {"own command from an unnamed window", "agent_state", own_page("Agent"), true},
      {"own command from a remote page", "agent_state", remote_page("agent", "https://example.com/"), false},
  });
}

TEST(ProgramAuthority, NamesAndLabelsMatchWhole) {
  check(program_authority(), {
      {"command name case", "plugin:window|Title", own_page("agent"), false},
      {"plugin name case", "plugin:Window|title", own_page("agent"), false},
      {"extra segment", "plugin:window|close|now", own_page("agent"), false},
      {"missing separator", "plugin:windowclose", own_page("agent"), false},
      {"no command name", "plugin:window", own_page("agent"), false},
      {"doubled separator", "plugin:window||close", own_page("agent"), false},
      {"empty plugin name", "plugin:|close", own_page("agent"), false},
      {"core prefix kept", "plugin:core:window|title", own_page("agent"), false},
      {"window label case", "plugin:window|title", own_page("Agent"), false},
      {"window label suffix", "plugin:window|title", own_page("agent1"), false},
      {"window label upper case", "plugin:window|title", own_page("MAIN"), false},
      {"window label trailing blank", "plugin:window|title", own_page("main "), false},
      {"sign-in label case", "plugin:event|emit", remote_page("Tessara-signin", web_app() + "/"), false},
  });
}

TEST(ProgramAuthority, ReservedChannelFetchIsNeverRefused) {
  const std::string channel = "plugin:" + std::string(reserved_channel_plugin);
  check(program_authority(), {
      {"fetch from an own page", channel + "|fetch", own_page("main"), true},
      {"fetch from an unknown window", channel + "|fetch", own_page("other"), true},
      {"fetch from a remote page", channel + "|fetch", remote_page("x", "https://example.com/"), true},
      {"fetch with a further segment", channel + "|fetch|1", own_page("main"), true},
      {"fetch without separator", channel + "fetch", own_page("main"), false},
      {"fetch in another case", channel + "|Fetch", own_page("main"), false},
      {"channel without command", channel, own_page("main"), false},
      {"another channel command", channel + "|send", own_page("main"), false},
  });
}

TEST(ProgramAuthority, FindGrantsGivesTheMatchingGrantsInListOrder) {
  const auto& authority = program_authority();
  auto from_main = authority.find_grants("plugin:event|emit", own_page("main"));
  ASSERT_TRUE(from_main);
  ASSERT_EQ(from_main->size(), 1u);
  EXPECT_EQ(from_main->front().windows.front().text(), "main");
  auto from_signin = authority.find_grants("plugin:event|emit", remote_page("tessara-signin", web_app() + "/x"));
  ASSERT_TRUE(from_signin);
  ASSERT_EQ(from_signin->size(), 1u);
  EXPECT_TRUE(std::holds_alternative<RemoteOrigin>(from_signin->front().origin));
  EXPECT_FALSE(authority.find_grants("agent_state", own_page("main")));
  EXPECT_FALSE(authority.covers_own_commands());
  EXPECT_EQ(authority.manifests().size(), 12u);
}

// --- Custom tables ------------------------------------------------------------------------------

CommandGrant local_grant(std::vector<std::string> windows, std::vector<std::string> webviews = {}) {
  CommandGrant grant{LocalOrigin{}, {}, {}, std::nullopt};
  for (const auto& w : windows) grant.windows.push_back(*LabelPattern::compile(w));
  for (const auto& w : webviews) grant.webviews.push_back(*LabelPattern::compile(w));
  return grant;
}

CommandGrant remote_grant(std::string pattern, std::vector<std::string> webviews) {
  CommandGrant grant{RemoteOrigin{std::make_shared<const UrlPattern>(*UrlPattern::compile(pattern))}, {}, {},
                     std::nullopt};
  for (const auto& w : webviews) grant.webviews.push_back(*LabelPattern::compile(w));
  return grant;
}

TEST(CustomAuthority, DeniedEntryRefusesItsOriginOnly) {
  GrantTable denied_local;
  denied_local.allowed["plugin:x|y"].push_back(local_grant({"main"}));
  denied_local.denied["plugin:x|y"].push_back(local_grant({"elsewhere"}));
  AccessAuthority refusing({}, std::move(denied_local));
  check(refusing, {{"denied local entry", "plugin:x|y", own_page("main"), false}});

  GrantTable denied_remote;
  denied_remote.allowed["plugin:x|y"].push_back(local_grant({"main"}));
  denied_remote.denied["plugin:x|y"].push_back(remote_grant("https://example.com", {"main"}));
  AccessAuthority admitting({}, std::move(denied_remote));
  check(admitting, {
      {"denied remote entry, local call", "plugin:x|y", own_page("main"), true},
      {"denied remote entry, remote call", "plugin:x|y", remote_page("main", "https://example.com/"), false},
  });
}

TEST(CustomAuthority, CoversOwnCommandsWhenAsked) {
  GrantTable covering;
  covering.covers_own_commands = true;
  covering.allowed["do_it"].push_back(local_grant({"main"}));
  covering.allowed["do_it"].push_back(remote_grant("https://example.com/app/*", {"web"}));
  AccessAuthority authority({}, std::move(covering));
  EXPECT_TRUE(authority.covers_own_commands());
  check(authority, {
      {"granted own command", "do_it", own_page("main"), true},
      {"own command without grant for the window", "do_it", own_page("agent"), false},
      {"ungranted own command", "other", own_page("main"), false},
      {"remote page with a grant", "do_it", remote_page("web", "https://example.com/app/page"), true},
      {"remote page outside the pattern's path", "do_it", remote_page("web", "https://example.com/other"), false},
  });

  GrantTable plain;
  plain.allowed["do_it"].push_back(local_grant({"main"}));
  AccessAuthority not_covering({}, std::move(plain));
  check(not_covering, {
      {"own command, any own window", "do_it", own_page("agent"), true},
      {"own command, remote page", "do_it", remote_page("main", "https://example.com/"), false},
  });
}

TEST(CustomAuthority, LabelPatternsAndEmptyGrants) {
  GrantTable table;
  table.allowed["plugin:x|wild"].push_back(local_grant({"win-*"}));
  table.allowed["plugin:x|set"].push_back(local_grant({"pane-[ab]?"}));
  table.allowed["plugin:x|webview"].push_back(local_grant({}, {"inner"}));
  table.allowed["plugin:x|nobody"].push_back(local_grant({}));
  AccessAuthority authority({}, std::move(table));
  const auto webview_call = [](std::string window, std::string webview) {
    return fw::Caller{std::move(window), std::move(webview), "app://localhost/", "app://localhost", true};
  };
  check(authority, {
      {"star", "plugin:x|wild", own_page("win-1"), true},
      {"star matches empty", "plugin:x|wild", own_page("win-"), true},
      {"star is case-sensitive", "plugin:x|wild", own_page("Win-1"), false},
      {"set and one character", "plugin:x|set", own_page("pane-b7"), true},
      {"outside the set", "plugin:x|set", own_page("pane-c7"), false},
      {"question mark is one character", "plugin:x|set", own_page("pane-a77"), false},
      {"webview label", "plugin:x|webview", webview_call("outer", "inner"), true},
      {"window label is not the webview's", "plugin:x|webview", webview_call("inner", "outer"), false},
      {"grant without labels", "plugin:x|nobody", own_page("main"), false},
  });
}

TEST(Patterns, LabelPatternSyntax) {
  EXPECT_FALSE(LabelPattern::compile("[main"));
  EXPECT_FALSE(LabelPattern::compile("a[!"));
  EXPECT_TRUE(LabelPattern::compile("main"));
  EXPECT_TRUE(LabelPattern::compile("[]x]")->matches("]"));
  EXPECT_TRUE(LabelPattern::compile("[!a]b")->matches("cb"));
  EXPECT_FALSE(LabelPattern::compile("[!a]b")->matches("ab"));
  EXPECT_TRUE(LabelPattern::compile("a.c")->matches("a.c"));
  EXPECT_FALSE(LabelPattern::compile("a.c*")->matches("abc"));
}

TEST(Patterns, UrlPatternSyntaxAndMatching) {
  for (const char* bad : {"cloud.example.com", "https://", "https://host:port", "https://:name.example.com",
                          "https://example.com/:id", "https://(a|b).example.com", "https://u@example.com"})
    EXPECT_FALSE(UrlPattern::compile(bad)) << bad;
  const auto origin = *UrlPattern::compile("https://Example.com");
  EXPECT_TRUE(origin.matches("https://example.com"));
  EXPECT_TRUE(origin.matches("https://EXAMPLE.com/a/b?c#d"));
  EXPECT_TRUE(origin.matches("https://example.com:443/"));
  EXPECT_FALSE(origin.matches("https://example.com:444/"));
  EXPECT_FALSE(origin.matches("http://example.com/"));
  EXPECT_FALSE(origin.matches("https://sub.example.com/"));
  EXPECT_FALSE(origin.matches("not a url"));
  const auto wild = *UrlPattern::compile("https://*.example.com:*/docs/*?lang=*");
  EXPECT_TRUE(wild.matches("https://a.example.com:8443/docs/x?lang=en"));
  EXPECT_FALSE(wild.matches("https://a.example.com/docs/x?other=en"));
  EXPECT_FALSE(wild.matches("https://a.example.com/blog/x?lang=en"));
}

}  // namespace
}  // namespace velquin
