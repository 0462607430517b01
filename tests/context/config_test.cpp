// The compiled-in configuration, package record and icon.
#include <gtest/gtest.h>

#include <array>

#include <re2/re2.h>

#include "common/build_settings.hpp"
#include "context/config.hpp"
#include "context/icon.hpp"
#include "context/package.hpp"

namespace velquin {
namespace {

// The settings the program is delivered with.
constexpr std::string_view delivered_help_site = "https://kb.velquin.com";
constexpr std::string_view delivered_article_prefix = "tessara-uploader";
constexpr std::string_view delivered_webapp_root = "https://cloud.velquin.com";

TEST(OpenScope, DeliveredExpressionIsExact) {
  const std::string expression =
      open_scope_expression(delivered_help_site, delivered_article_prefix, delivered_webapp_root);
  EXPECT_EQ(expression,
            R"((?:https://kb\.velquin\.com/en/article/tessara-uploader-(?:sync-copy|rest-api)|)"
            R"(https://cloud\.velquin\.com/sections/quaydeck/laboratories))");
  EXPECT_EQ(expression.size(), 138u);
  EXPECT_EQ(web_app_origin(delivered_webapp_root).value_or("").size(), 25u);
}

TEST(OpenScope, AdmitsExactlyTheThreeAddresses) {
  const auto config = build_app_config();
  ASSERT_TRUE(config) << config.error();
  ASSERT_EQ(config->plugins.size(), 1u);
  const auto& shell = config->plugins.at("shell");
  ASSERT_EQ(shell.size(), 1u);
  const std::string expression = shell.at("open").get<std::string>();
  const re2::RE2 anchored("^" + expression + "$");
  ASSERT_TRUE(anchored.ok());

  const auto help_host = parse_url(build::help_site)->host;
  const auto webapp_host = parse_url(build::webapp_root)->host;
  const std::string article = "https://" + help_host + "/en/article/" + std::string(build::help_article_prefix);
  const std::vector<std::string> admitted{article + "-sync-copy", article + "-rest-api",
                                          "https://" + webapp_host + "/sections/quaydeck/laboratories"};
  for (const auto& address : admitted) {
    EXPECT_TRUE(re2::RE2::FullMatch(address, anchored)) << address;
    for (const char* tail : {"/", "?a=1", "#x"})
      EXPECT_FALSE(re2::RE2::FullMatch(address + tail, anchored)) << address + tail;
    EXPECT_FALSE(re2::RE2::FullMatch("http" + address.substr(5), anchored)) << "plain http";
    EXPECT_FALSE(re2::RE2::FullMatch("https://example.com/?u=" + address, anchored)) << "embedded";
  }
  // Escaped dots: a dot of a host name matches only a dot.
  std::string undotted = admitted[0];
  undotted[undotted.find('.')] = 'x';
  EXPECT_FALSE(re2::RE2::FullMatch(undotted, anchored));
}

TEST(AppConfig, MainWindowDiffersFromTheDefaultsInTitleSizeResizingAndBackground) {
  const auto config = build_app_config();
  ASSERT_TRUE(config) << config.error();
  ASSERT_EQ(config->app_settings.windows.size(), 1u);
  const WindowSettings& main = config->app_settings.windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Velquin Tessara Uploader");
  EXPECT_EQ(main.width, 500);
  EXPECT_EQ(main.height, 600);
  EXPECT_FALSE(main.resizable);
  ASSERT_TRUE(main.background_color);
  EXPECT_EQ((std::array{main.background_color->r, main.background_color->g, main.background_color->b,
                        main.background_color->a}),
            (std::array<std::uint8_t, 4>{38, 38, 38, 255}));
  EXPECT_EQ(main.page.kind, WindowPage::Kind::app_path);
  EXPECT_EQ(main.page.value, "index.html");
  EXPECT_TRUE(main.create_at_start && main.visible && main.focus && main.decorations && main.shadow &&
              main.drag_drop_handling && main.maximizable && main.minimizable && main.closable);
  EXPECT_FALSE(main.center || main.x || main.y || main.fullscreen || main.maximized || main.transparent ||
               main.always_on_top || main.skip_taskbar || main.devtools || main.parent);
}

TEST(AppConfig, IdentitySecurityBuildAndBundle) {
  const auto config = build_app_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->product_name, "Velquin Tessara Uploader");
  EXPECT_EQ(config->version, "0.4.0");
  EXPECT_EQ(config->identifier, build::identifier);
  EXPECT_EQ(std::ranges::count(config->identifier, '.'), 2);

  const auto& security = config->app_settings.security;
  ASSERT_TRUE(security.csp && std::holds_alternative<std::string>(*security.csp));
  EXPECT_EQ(std::get<std::string>(*security.csp), content_security_policy);
  EXPECT_EQ(content_security_policy.size(), 252u);
  EXPECT_EQ(content_security_policy.find('\n'), std::string_view::npos);
  EXPECT_FALSE(security.development_csp || security.freeze_prototype || security.asset_protocol.enabled);
  EXPECT_EQ(security.pattern.kind, InvokePattern::Kind::plain);
  EXPECT_TRUE(security.capabilities.empty());
  EXPECT_FALSE(config->app_settings.tray_icon.has_value());

  ASSERT_TRUE(config->build.dev_url);
  EXPECT_EQ(config->build.dev_url->host, "localhost");
  EXPECT_EQ(config->build.dev_url->port, "5173");
  EXPECT_EQ(config->build.frontend_dist.values, std::vector<std::string>{"../dist"});
  EXPECT_EQ(config->bundle.side_programs,
            (std::vector<std::string>{"binaries/velquin_sync", "binaries/velquin-mcp"}));
  EXPECT_EQ(config->bundle.icon.size(), 5u);

  const auto broken = build_app_config("http://[localhost:5173/");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("invalid development URL"), std::string::npos);
}

TEST(PackageRecord, VersionIsTheConfigurationsVersion) {
  const auto record = build_package_record(build::product_name, build::version);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->name, "Velquin Tessara Uploader");
  EXPECT_EQ(record->package_name, "velquin-uploader");
  EXPECT_EQ(record->authors, "Velquin");
  EXPECT_EQ(to_string(record->version), "0.4.0");
  EXPECT_EQ(record->version, *parse_semantic_version("0.4.0"));
  EXPECT_EQ(record->version, (SemanticVersion{0, 4, 0, {}, {}}));
  EXPECT_EQ(to_string(record->version), *build_app_config()->version);
}

TEST(PackageRecord, SemanticVersionSyntax) {
  const auto full = parse_semantic_version("1.20.3-rc.1+build-7.x");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (SemanticVersion{1, 20, 3, {"rc", "1"}, {"build-7", "x"}}));
  EXPECT_EQ(to_string(*full), "1.20.3-rc.1+build-7.x");
  for (const char* bad : {"", "0.4", "0.4.0.1", "00.4.0", "0.4.x", "0.4.0-", "0.4.0+", "0.4.0-01", "0.4.0-a..b",
                          "v0.4.0", "0.4.0 ", "18446744073709551616.0.0"})
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

TEST(Icon, DefaultWindowIconIsThirtyTwoSquare) {
  const WindowIcon icon = default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.pixels.size(), 4096u);
  EXPECT_EQ(default_window_icon().pixels.data(), icon.pixels.data()) << "borrowed, not copied";
  // Transparent corners, an opaque centre.
  EXPECT_EQ(icon.pixels[3], 0);
  EXPECT_EQ(icon.pixels[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(Icon, LargeMarkIsA512Png) {
  const auto png = app_icon_png();
  ASSERT_GT(png.size(), 33u);
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
  const auto be32 = [&](std::size_t at) {
    return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) | (std::uint32_t{png[at + 2]} << 8) |
           png[at + 3];
  };
  EXPECT_EQ(be32(16), 512u);  // IHDR width
  EXPECT_EQ(be32(20), 512u);  // IHDR height
}

}  // namespace
}  // namespace velquin
