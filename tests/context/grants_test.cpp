// The program's resolved grant table: keys, grant lists and their order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "common/build_settings.hpp"
#include "context/config.hpp"
#include "context/permissions.hpp"

namespace velquin {
namespace {

const GrantTable& table() {
  static const GrantTable built = [] {
    auto manifests = build_plugin_manifests();
    EXPECT_TRUE(manifests) << manifests.error();
    auto grants = build_grant_table(*manifests);
    EXPECT_TRUE(grants) << grants.error();
    return std::move(*grants);
  }();
  return built;
}

// "L:agent" / "L:main" / "R:tessara-signin" per grant, in list order.
std::vector<std::string> shape(const std::vector<CommandGrant>& grants) {
  std::vector<std::string> out;
  for (const auto& grant : grants) {
    const bool local = std::holds_alternative<LocalOrigin>(grant.origin);
    const auto& labels = local ? grant.windows : grant.webviews;
    EXPECT_EQ(labels.size(), 1u);
    EXPECT_TRUE((local ? grant.webviews : grant.windows).empty());
    EXPECT_FALSE(grant.scope_id.has_value());
    out.push_back((local ? "L:" : "R:") + labels.front().text());
  }
  return out;
}

TEST(GrantTable, HoldsNinetyFiveKeysFromBundleTypeToTitle) {
  const auto& allowed = table().allowed;
  ASSERT_EQ(allowed.size(), 95u);
  EXPECT_EQ(allowed.begin()->first, "plugin:app|bundle_type");
  EXPECT_EQ(allowed.rbegin()->first, "plugin:window|title");
  EXPECT_TRUE(table().denied.empty());
  EXPECT_TRUE(table().command_scopes.empty());
  EXPECT_TRUE(table().global_scopes.empty());
  EXPECT_FALSE(table().covers_own_commands);

  std::map<std::string, int> per_plugin;
  for (const auto& [key, grants] : allowed) per_plugin[key.substr(7, key.find('|') - 7)] += 1;
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 7}, {"dialog", 5}, {"event", 4}, {"image", 5},
                                                    {"menu", 22}, {"path", 8}, {"resources", 1}, {"shell", 1},
                                                    {"tray", 11}, {"webview", 4}, {"window", 27}}));
}

TEST(GrantTable, GrantListsHaveTheirShapes) {
  const std::vector<std::string> both{"L:agent", "L:main"};
  const std::map<std::string, std::vector<std::string>> special{
      {"plugin:event|emit", {"L:agent", "L:main", "R:tessara-signin"}},
      {"plugin:dialog|ask", {"L:main"}},
      {"plugin:dialog|confirm", {"L:main"}},
      {"plugin:dialog|message", {"L:main"}},
      {"plugin:dialog|open", {"L:main"}},
      {"plugin:dialog|save", {"L:main"}},
      {"plugin:shell|open", {"L:main"}},
      {"plugin:window|close", {"L:agent"}},
  };
  std::map<std::string, int> patterns;
  std::size_t grants = 0;
  for (const auto& [key, list] : table().allowed) {
    const auto found = special.find(key);
    EXPECT_EQ(shape(list), found == special.end() ? both : found->second) << key;
    for (const auto& label : shape(list)) patterns[label.substr(2)] += 1;
    grants += list.size();
  }
  EXPECT_EQ(grants, 184u);
  EXPECT_EQ(patterns, (std::map<std::string, int>{{"agent", 89}, {"main", 94}, {"tessara-signin", 1}}));
}

TEST(GrantTable, RemoteGrantNamesTheWebAppOrigin) {
  const auto& emit = table().allowed.at("plugin:event|emit");
  ASSERT_EQ(emit.size(), 3u);
  const auto& remote = std::get<RemoteOrigin>(emit[2].origin);
  ASSERT_TRUE(remote.pattern);
  EXPECT_EQ(remote.pattern->text(), *web_app_origin(build::webapp_root));
}

// A test build points the sign-in window at a fake web app on loopback; the remote grant follows it,
// port included, so that the fake's page, and only it, may send its token answers.
TEST(GrantTable, ATestBuildsRemoteGrantNamesTheWebAppItIsPointedAt) {
  ASSERT_TRUE(build::testing);
  setenv("VELQUIN_TEST_WEBAPP_ROOT", "https://127.0.0.1:4431", 1);
  auto manifests = build_plugin_manifests();
  ASSERT_TRUE(manifests);
  auto grants = build_grant_table(*manifests);
  unsetenv("VELQUIN_TEST_WEBAPP_ROOT");
  ASSERT_TRUE(grants) << grants.error();
  const auto& remote = std::get<RemoteOrigin>(grants->allowed.at("plugin:event|emit")[2].origin);
  EXPECT_EQ(remote.pattern->text(), "https://127.0.0.1:4431");
  EXPECT_TRUE(remote.pattern->matches("https://127.0.0.1:4431/"));
  EXPECT_FALSE(remote.pattern->matches("https://127.0.0.1:4432/"));
  EXPECT_FALSE(remote.pattern->matches("http://127.0.0.1:4431/"));
}

TEST(GrantTable, CommandsNoCapabilityGrantsHaveNoEntry) {
  for (const char* key : {"plugin:window|set_title", "plugin:window|start_dragging",
                          "plugin:webview|create_webview_window", "plugin:app|app_hide", "plugin:shell|execute",
                          "plugin:shell|spawn", "start_sync", "agent_state"})
    EXPECT_FALSE(table().allowed.contains(key)) << key;
}

TEST(GrantTable, NamingTheMembersInsteadOfTheGroupGivesTheSameTable) {
  auto manifests = build_plugin_manifests();
  ASSERT_TRUE(manifests);
  const Capability by_group{"main-window", true, {}, {"main"}, {}, {"core:default", "shell:default"}};
  const Capability by_members{"main-window", true, {}, {"main"}, {},
                              {"core:path:default", "core:event:default", "core:window:default",
                               "core:webview:default", "core:app:default", "core:image:default",
                               "core:resources:default", "core:menu:default", "core:tray:default",
                               "shell:allow-open"}};
  auto a = derive_grant_table(*manifests, std::span(&by_group, 1));
  auto b = derive_grant_table(*manifests, std::span(&by_members, 1));
  ASSERT_TRUE(a && b);
  std::vector<std::string> keys_a, keys_b;
  for (const auto& [key, list] : a->allowed) keys_a.push_back(key);
  for (const auto& [key, list] : b->allowed) keys_b.push_back(key);
  EXPECT_EQ(keys_a, keys_b);
  EXPECT_EQ(keys_a.size(), 89u);
}

TEST(GrantTable, DerivationRefusesBrokenInput) {
  auto manifests = build_plugin_manifests();
  ASSERT_TRUE(manifests);
  const std::vector<Capability> broken{
      {"a", true, {}, {"main"}, {}, {"core:window:allow-nothing"}},
      {"b", true, {}, {"[main"}, {}, {"core:default"}},
      {"c", false, {"cloud.example.com"}, {}, {"x"}, {"core:event:allow-emit"}},
  };
  for (const auto& capability : broken)
    EXPECT_FALSE(derive_grant_table(*manifests, std::span(&capability, 1))) << capability.identifier;
}

}  // namespace
}  // namespace velquin
