#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "framework_test_pages.hpp"

namespace {

std::string read_source(const std::string& rel) {
  std::ifstream in(std::string(FW_TEST_PAGES_DIR) + rel, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(AssetTable, ServesEveryFileDecompressedWithItsType) {
  auto table = fwtest::pages();
  struct Case {
    std::string lookup, source, mime;
  };
  const std::vector<Case> cases = {
      {"/index.html", "/index.html", "text/html; charset=utf-8"},
      {"index.html", "/index.html", "text/html; charset=utf-8"},
      {"/", "/index.html", "text/html; charset=utf-8"},
      {"/page.js", "/page.js", "text/javascript; charset=utf-8"},
      {"/sub/data.json", "/sub/data.json", "application/json"},
      {"/sub/blob.bin", "/sub/blob.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lookup);
    const auto* file = table.find(c.lookup);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->mime, c.mime);
    auto content = table.get(c.lookup);
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, read_source(c.source));
  }
  for (std::string missing : {"/nothing.html", "/sub", "/sub/", "/INDEX.HTML", "/../index.html"}) {
    EXPECT_EQ(table.find(missing), nullptr) << missing;
    EXPECT_FALSE(table.get(missing)) << missing;
  }
}

TEST(AssetTable, EnumeratesSortedPaths) {
  auto table = fwtest::pages();
  auto paths = table.paths();
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/sub/data.json"), paths.end());
  EXPECT_EQ(paths.size(), table.size());
}

TEST(AssetTable, CarriesTheHashesOfInlineScriptsAndStylesPerPage) {
  auto table = fwtest::pages();
  auto hashes = table.csp_hashes("/index.html");
  EXPECT_TRUE(hashes.global.empty());
  ASSERT_EQ(hashes.page.size(), 2u);  // one inline script, one inline style; the src script has none
  for (const auto& h : hashes.page) {
    EXPECT_TRUE(h.starts_with("'sha256-")) << h;
    EXPECT_EQ(h.size(), 8u + 44u + 1u) << h;
  }
  EXPECT_TRUE(table.csp_hashes("/page.js").page.empty());
}

TEST(AssetTable, CorruptEntryGivesNothing) {
  fw::EmbeddedFile bad{"/x", "text/plain", "not brotli at all", 10};
  EXPECT_FALSE(fw::decompress(bad));
}

}  // namespace
