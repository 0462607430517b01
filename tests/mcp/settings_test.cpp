/*
 * Checks how the agent settings are parsed, saved and loaded, using a fresh temporary folder for
 * the file tests. The parser is driven from a table of texts in which a refused text ends as the
 * complete default settings. The file tests save through the program's own function and then look
 * at the bytes, the permission bits and the reload, or plant an obstacle first and expect a quiet
 * fallback.
 */
#include "mcp/state/settings.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "tests/support/unsafe_files.hpp"

namespace velquin::mcp {
namespace {

using test_support::TempDir;

const Settings kDefaults{};

TEST(SettingsReading, StrictRulesWithAllOrNothingDefaults) {
  struct Case {
    std::string text;
    Settings expected;
  };
  // What a text naming only enabled must give: an absent ever_enabled reads as false and an absent
  // mode as read_only.
  const Settings on{true, false, AccessMode::read_only};
  // One bad member discards the good ones beside it, and a repeated key is refused even when both
  // values agree. In the nested rows the outer object is the first level, so 127 brackets reach
  // level 128 and 128 brackets reach 129.
  const Case cases[] = {
      {R"({"enabled": true})", on},
      {R"({"enabled":true,"ever_enabled":true,"mode":"read_write"})", {true, true, AccessMode::read_write}},
      {R"({"mode":"READ_WRITE","enabled":true})", kDefaults},
      {R"({"mode":"write","enabled":true})", kDefaults},
      {R"({"enabled":1})", kDefaults},
      {R"({"enabled":null})", kDefaults},
      {R"({"other":{"enabled":false,"x":[1,{"y":2}]},"enabled":true})", on},
      {R"({"enabled":true,"enabled":true})", kDefaults},
      {"{\"enabled\":true} \r\n\t", on},
      {R"({"enabled":true} x)", kDefaults},
      {"\xEF\xBB\xBF{\"enabled\":true}", kDefaults},
      {R"([true,true,"read_write"])", {true, true, AccessMode::read_write}},
      {R"([true])", on},
      {R"([true,false,"read_only",1])", kDefaults},
      {R"([true,{}])", kDefaults},
      {R"("enabled")", kDefaults},
      {"", kDefaults},
      {R"({"enabled":true)", kDefaults},
      // A member nested to the reader's limit of 128 levels is skipped; one level more is not read.
      {R"({"enabled":true,"x":)" + std::string(127, '[') + std::string(127, ']') + "}", on},
      {R"({"enabled":true,"x":)" + std::string(128, '[') + std::string(128, ']') + "}", kDefaults},
      {R"({"enabled":true,"x":)" + std::string(1'000'000, '['), kDefaults},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_settings(c.text).value_or(kDefaults), c.expected) << c.text;
  }
}

TEST(SettingsFile, SavedTextReadsBackAndStaysWithItsOwner) {
  TempDir dir;
  EXPECT_EQ(load_agent_settings(dir.path()), kDefaults);  // no file
  const Settings saved{true, true, AccessMode::read_write};
  save_agent_settings(dir.path(), saved);
  const auto file = dir.path() / "mcp" / "settings.json";
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // The whole text is compared, so the two-blank indent, the key order and the missing final
  // newline are all fixed here.
  EXPECT_EQ(text.str(), "{\n  \"enabled\": true,\n  \"ever_enabled\": true,\n  \"mode\": \"read_write\"\n}");
  EXPECT_EQ(load_agent_settings(dir.path()), saved);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() / "mcp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SettingsFile, ExistingLooseFolderAndFileAreNarrowed) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "mcp");
  ::chmod((dir.path() / "mcp").c_str(), 0755);
  // The unnamed stream closes at the end of the statement, so the file is complete before its mode
  // is changed. Setting the modes with chmod makes them independent of the umask.
  std::ofstream(dir.path() / "mcp" / "settings.json") << "{}";
  ::chmod((dir.path() / "mcp" / "settings.json").c_str(), 0644);
  save_agent_settings(dir.path(), Settings{false, true, AccessMode::read_only});
  struct stat st {};
  ::stat((dir.path() / "mcp").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::stat((dir.path() / "mcp" / "settings.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A finished save leaves no temporary file beside the settings.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "mcp" / "settings.json.tmp"));
}

TEST(SettingsFile, UnwritableFolderIsReportedAndSwallowed) {
  TempDir dir;
  // A regular file in the folder's place makes creation fail even for root, which removed write
  // permission would not.
  std::ofstream(dir.path() / "mcp") << "a file where the folder belongs";
  ::testing::internal::CaptureStderr();
  save_agent_settings(dir.path(), Settings{true, true, AccessMode::read_only});
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("could not create " + (dir.path() / "mcp").string() + ": ")) << err;
}

// Start-up reads the file before the first window: whatever stands in its place gives the defaults
// at once, without waiting on a FIFO or reading a device without end.
TEST(SettingsFile, WhatIsNoRegularFileOfBoundedSizeReadsAsTheDefaults) {
  for (const auto& c : test_support::unsafe_files()) {
    TempDir dir;
    const auto file = dir.path() / "mcp" / "settings.json";
    std::filesystem::create_directories(file.parent_path());
    test_support::plant_unsafe_file(file, c.kind);
    EXPECT_EQ(load_agent_settings(dir.path()), kDefaults) << c.name;
  }
  TempDir dir;
  const auto file = dir.path() / "mcp" / "settings.json";
  std::filesystem::create_directories(file.parent_path());
  // The object takes 16 bytes, so the file is 16 bytes over the limit though its JSON is valid.
  std::ofstream(file, std::ios::binary) << R"({"enabled":true})" << std::string(settings_file_limit, ' ');
  EXPECT_EQ(load_agent_settings(dir.path()), kDefaults) << "a file beyond the bound is not read";
  // Cutting 16 blanks leaves exactly the limit, which must still be read: the bound is inclusive,
  // and size alone caused the refusal above.
  std::filesystem::resize_file(file, settings_file_limit);
  EXPECT_EQ(load_agent_settings(dir.path()), (Settings{true, false, AccessMode::read_only}));
}

}  // namespace
}  // namespace velquin::mcp
