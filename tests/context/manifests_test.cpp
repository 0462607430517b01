// Totals and shapes of the compiled-in permission manifests.
#include <gtest/gtest.h>

#include "context/permissions.hpp"

namespace velquin {
namespace {

const ManifestMap& manifests() {
  static const ManifestMap map = [] {
    auto built = build_plugin_manifests();
    EXPECT_TRUE(built.has_value()) << built.error();
    return built ? std::move(*built) : ManifestMap{};
  }();
  return map;
}

struct ManifestTotals {
  std::string key;
  std::size_t rules;
  std::size_t default_members;
  std::string first_rule;
  std::string last_rule;
  std::size_t enabled;  // commands that the default group enables
};

// Names the case by its plugin, so test lists stay readable.
void PrintTo(const ManifestTotals& totals, std::ostream* out) { *out << totals.key; }

class ManifestTotalsTest : public testing::TestWithParam<ManifestTotals> {};

TEST_P(ManifestTotalsTest, HoldsItsRulesAndDefaultGroup) {
  const auto& want = GetParam();
  const auto it = manifests().find(want.key);
  ASSERT_NE(it, manifests().end());
  const PluginManifest& manifest = it->second;
  EXPECT_EQ(manifest.rules.size(), want.rules);
  ASSERT_TRUE(manifest.default_group.has_value());
  EXPECT_EQ(manifest.default_group->identifier, "default");
  EXPECT_EQ(manifest.default_group->description, "");
  EXPECT_EQ(manifest.default_group->members.size(), want.default_members);
  EXPECT_TRUE(manifest.groups.empty());
  EXPECT_FALSE(manifest.global_scope_schema.has_value());
  if (want.rules > 0) {
    EXPECT_EQ(manifest.rules.begin()->first, want.first_rule);
    EXPECT_EQ(manifest.rules.rbegin()->first, want.last_rule);
  }
  // Every rule follows the pattern: one command, allowed or denied, nothing else.
  for (const auto& [identifier, rule] : manifest.rules) {
    EXPECT_EQ(rule.identifier, identifier);
    EXPECT_FALSE(rule.version || rule.description || rule.allowed_scope || rule.denied_scope || rule.platforms)
        << identifier;
    const bool allow = identifier.starts_with("allow-");
    const auto& named = allow ? rule.allowed_commands : rule.denied_commands;
    ASSERT_EQ(named.size(), 1u) << identifier;
    EXPECT_TRUE((allow ? rule.denied_commands : rule.allowed_commands).empty()) << identifier;
    std::string hyphenated = named.front();
    std::ranges::replace(hyphenated, '_', '-');
    EXPECT_EQ(identifier, (allow ? "allow-" : "deny-") + hyphenated);
    EXPECT_FALSE(manifest.rules.contains(named.front())) << "a command name is no rule identifier";
  }
  EXPECT_FALSE(manifest.rules.contains("default"));
  auto enabled = resolve_permission(manifests(), want.key + ":default");
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_EQ(enabled->allowed.size(), want.enabled);
  EXPECT_TRUE(enabled->denied.empty());
}

INSTANTIATE_TEST_SUITE_P(
    TwelvePlugins, ManifestTotalsTest,
    testing::Values(ManifestTotals{"core", 0, 9, "", "", 88},
                    ManifestTotals{"core:app", 28, 7, "allow-app-hide", "deny-version", 7},
                    ManifestTotals{"core:event", 8, 4, "allow-emit", "deny-unlisten", 4},
                    ManifestTotals{"core:image", 10, 5, "allow-from-bytes", "deny-size", 5},
                    ManifestTotals{"core:menu", 44, 22, "allow-append", "deny-text", 22},
                    ManifestTotals{"core:path", 16, 8, "allow-basename", "deny-resolve-directory", 8},
                    ManifestTotals{"core:resources", 2, 1, "allow-close", "deny-close", 1},
                    ManifestTotals{"core:tray", 22, 11, "allow-get-by-id", "deny-set-visible", 11},
                    ManifestTotals{"core:webview", 36, 4, "allow-clear-all-browsing-data", "deny-webview-size", 4},
                    ManifestTotals{"core:window", 152, 26, "allow-available-monitors", "deny-unminimize", 26},
                    ManifestTotals{"dialog", 10, 5, "allow-ask", "deny-save", 5},
                    ManifestTotals{"shell", 10, 1, "allow-execute", "deny-stdin-write", 1}),
    [](const auto& info) {
      std::string name = info.param.key;
      std::ranges::replace(name, ':', '_');
      return name;
    });

TEST(Manifests, MapHoldsTwelveKeysInByteOrder) {
  std::vector<std::string> keys;
  for (const auto& [key, manifest] : manifests()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                                            "core:resources", "core:tray", "core:webview", "core:window", "dialog",
                                            "shell"}));
}

TEST(Manifests, DefaultGroupsKeepTheirStoredOrder) {
  const auto members = [](std::string_view key) { return manifests().find(key)->second.default_group->members; };
  EXPECT_EQ(members("core"),
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  EXPECT_EQ(members("core:app"),
            (std::vector<std::string>{"allow-version", "allow-name", "allow-framework-version", "allow-identifier",
                                      "allow-bundle-type", "allow-register-listener", "allow-remove-listener"}));
  EXPECT_EQ(members("dialog"), (std::vector<std::string>{"allow-ask", "allow-confirm", "allow-message",
                                                         "allow-save", "allow-open"}));
  const auto window = members("core:window");
  EXPECT_EQ(window.front(), "allow-get-all-windows");
  EXPECT_EQ(window[17], "allow-title");
  EXPECT_EQ(window.back(), "allow-internal-toggle-maximize");
  EXPECT_EQ(members("core:path").front(), "allow-resolve-directory");
  EXPECT_EQ(members("core:tray").back(), "allow-set-show-menu-on-left-click");
}

TEST(Manifests, RuleMapsOrderSimilarIdentifiersByBytes) {
  const auto& menu = manifests().find("core:menu")->second.rules;
  const auto& window = manifests().find("core:window")->second.rules;
  const auto before = [](const auto& rules, const char* a, const char* b) {
    return std::distance(rules.begin(), rules.find(a)) < std::distance(rules.begin(), rules.find(b));
  };
  EXPECT_TRUE(before(menu, "allow-remove", "allow-remove-at"));
  EXPECT_TRUE(before(menu, "allow-set-as-window-menu", "allow-set-as-windows-menu-for-nsapp"));
  EXPECT_TRUE(before(window, "allow-set-size", "allow-set-size-constraints"));
  EXPECT_TRUE(before(window, "allow-set-size-constraints", "allow-set-skip-taskbar"));
  EXPECT_EQ(window.find("allow-set-visible-on-all-workspaces")->second.allowed_commands,
            std::vector<std::string>{"set_visible_on_all_workspaces"});
  EXPECT_EQ(window.find("deny-hide")->second.denied_commands, std::vector<std::string>{"hide"});
}

TEST(Manifests, DefaultGroupsEnableExactlyTheirCommands) {
  const auto enabled = [](std::string_view permission) {
    auto resolved = resolve_permission(manifests(), permission);
    EXPECT_TRUE(resolved) << permission;
    return std::vector<std::string>(resolved->allowed.begin(), resolved->allowed.end());
  };
  EXPECT_EQ(enabled("core:app:default"),
            (std::vector<std::string>{"plugin:app|bundle_type", "plugin:app|framework_version",
                                      "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
                                      "plugin:app|remove_listener", "plugin:app|version"}));
  EXPECT_EQ(enabled("core:webview:default"),
            (std::vector<std::string>{"plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
                                      "plugin:webview|webview_position", "plugin:webview|webview_size"}));
  EXPECT_EQ(enabled("shell:default"), std::vector<std::string>{"plugin:shell|open"});
  EXPECT_EQ(enabled("shell:default"), enabled("shell:allow-open"));
  const auto window = enabled("core:window:default");
  for (const char* absent : {"plugin:window|close", "plugin:window|toggle_maximize", "plugin:window|maximize",
                             "plugin:window|minimize", "plugin:window|set_title"})
    EXPECT_EQ(std::ranges::count(window, absent), 0) << absent;
  EXPECT_EQ(std::ranges::count(window, "plugin:window|internal_toggle_maximize"), 1);
}

TEST(Manifests, UnknownPermissionsDoNotResolve) {
  for (const char* identifier : {"core:window:close", "core:window:allow-closes", "core:resources:close",
                                 "shell:open", "nosuch:default", "core:window:named", "default"})
    EXPECT_FALSE(resolve_permission(manifests(), identifier)) << identifier;
}

}  // namespace
}  // namespace velquin
