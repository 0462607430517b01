#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "framework/detail/gui.hpp"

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

// The files that pages ask for are decompressed once and shared by every request after: all see
// the same bytes, also when they ask at once; a corrupt entry gives nothing, every time.
TEST(DecompressedFiles, DecompressEachFileOnceForEveryCaller) {
  auto table = fwtest::pages();
  const fw::EmbeddedFile* page = table.find("/page.js");
  ASSERT_NE(page, nullptr);
  fw::detail::DecompressedFiles files;

  constexpr int callers = 8;
  std::vector<GBytes*> got(callers, nullptr);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < callers; ++i) threads.emplace_back([&, i] { got[i] = files.get(*page); });
  }
  GBytes* again = files.get(*page);
  ASSERT_NE(again, nullptr);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(again, &size));
  EXPECT_EQ(std::string(data, size), read_source("/page.js"));
  for (GBytes* bytes : got) {
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(g_bytes_get_data(bytes, nullptr), data);
    g_bytes_unref(bytes);
  }
  g_bytes_unref(again);

  fw::EmbeddedFile bad{"/x", "text/plain", "not brotli at all", 10};
  EXPECT_EQ(files.get(bad), nullptr);
  EXPECT_EQ(files.get(bad), nullptr);
}

}  // namespace
