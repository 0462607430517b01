/*
 * Checks where and how append_uploader_log writes its lines, and that is_new_message drops direct
 * repeats. The append tests point HOME at a temporary directory and reset SESSION_DIR first,
 * because both are shared by the whole process. The log folder is found from HOME and the last
 * component of the session path, and it has to exist before a line is kept.
 */
#include "sync/uploader_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sync/session.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using test_support::read_text;

TEST(UploaderLog, SilentWithoutSessionDirectory) {
  velquin::SESSION_DIR.reset_for_tests();
  test_support::TempDir tmp;
  ::setenv("HOME", tmp.path().c_str(), 1);
  velquin::append_uploader_log("nothing");
  EXPECT_FALSE(fs::exists(tmp.path() / ".tessara"));
}

TEST(UploaderLog, AppendsStampedLinesAndNeverCreatesTheFolder) {
  velquin::SESSION_DIR.reset_for_tests();
  test_support::TempDir tmp;
  ::setenv("HOME", tmp.path().c_str(), 1);
  velquin::SESSION_DIR.set(tmp.path() / "sessions" / "s-1-2");
  const fs::path folder = tmp.path() / ".tessara" / "logs" / "s-1-2";

  velquin::append_uploader_log("before the folder exists");
  // A message that arrives before the folder exists is dropped, not held back: the later count of
  // three lines leaves no room for it.
  EXPECT_FALSE(fs::exists(folder));

  fs::create_directories(folder);
  // Clock readings in whole seconds on both sides of the calls bound the stamps, so the check
  // holds even if a second ticks over in between.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  velquin::append_uploader_log("first");
  velquin::append_uploader_log("two\nlines");
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();

  std::istringstream lines(read_text(folder / "uploader.log"));
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line);
  // Two calls give three lines, since the newline inside the second message is written as it is
  // and only the start of a message is stamped.
  ASSERT_EQ(got.size(), 3u);
  for (int i : {0, 1}) {
    ASSERT_EQ(got[i].front(), '[');
    const auto close = got[i].find("] ");
    // For "[17] first", close is 3, so substr(1, 2) yields "17".
    const long long secs = std::stoll(got[i].substr(1, close - 1));
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, after);
  }
  EXPECT_TRUE(got[0].ends_with("] first"));
  EXPECT_TRUE(got[1].ends_with("] two"));
  EXPECT_EQ(got[2], "lines");
  velquin::SESSION_DIR.reset_for_tests();
}

// Neither a link nor a FIFO planted at the log's name takes a line: the file a link leads to keeps
// its content, and a FIFO does not hold the writer up.
TEST(UploaderLog, NeverAppendsThroughALinkNorWaitsOnAFifo) {
  velquin::SESSION_DIR.reset_for_tests();
  test_support::TempDir tmp;
  ::setenv("HOME", tmp.path().c_str(), 1);
  velquin::SESSION_DIR.set(tmp.path() / "sessions" / "s-1-2");
  const fs::path folder = tmp.path() / ".tessara" / "logs" / "s-1-2";
  fs::create_directories(folder);
  const fs::path victim = tmp.path() / "victim";
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // append is tried.
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, folder / "uploader.log");
  velquin::append_uploader_log("through the link");
  EXPECT_EQ(read_text(victim), "precious");

  fs::remove(folder / "uploader.log");
  // Nothing reads from this FIFO, so a plain blocking open for writing would hang the test here.
  ASSERT_EQ(::mkfifo((folder / "uploader.log").c_str(), 0600), 0);
  velquin::append_uploader_log("into the FIFO");
  // symlink_status looks at the entry itself, which shows that the FIFO was not replaced by a
  // regular file.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(folder / "uploader.log")));
  velquin::SESSION_DIR.reset_for_tests();
}

TEST(UploaderLog, RepeatFilterPassesOnlyChanges) {
  std::optional<std::string> record;
  EXPECT_TRUE(velquin::is_new_message(record, "a"));
  EXPECT_FALSE(velquin::is_new_message(record, "a"));
  EXPECT_TRUE(velquin::is_new_message(record, "b"));
  EXPECT_EQ(record, "b");
  // The record holds just the latest message, so "a" counts as new again once "b" has come
  // between.
  EXPECT_TRUE(velquin::is_new_message(record, "a"));
}

}  // namespace
