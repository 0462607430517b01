/*
 * Covers the life of a run's session folder and of its log folder under the home directory:
 * creation, repair of missing parts, the heartbeat, removal and the pruning of old logs.
 * init_session_dir records its result in two process-wide values, SESSION_DIR and
 * SESSION_DIR_ERROR, and later calls such as require_session_dirs answer from them. Those values
 * outlast a test, so the fixture resets them before and after each one. It also points HOME at a
 * temporary folder, which is where the logs are then made.
 */
#include "sync/session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test_support::read_text;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the reset, init_session_dir would answer "session dir already initialised" in each
    // test after the first that succeeded.
    velquin::SESSION_DIR.reset_for_tests();
    velquin::SESSION_DIR_ERROR.reset_for_tests();
    ::setenv("HOME", (tmp.path() / "home").c_str(), 1);
    fs::create_directories(tmp.path() / "home");
  }
  void TearDown() override {
    velquin::SESSION_DIR.reset_for_tests();
    velquin::SESSION_DIR_ERROR.reset_for_tests();
  }
  fs::path app_data() const { return tmp.path() / "data" / "io.velquin.test"; }
  fs::path logs() const { return tmp.path() / "home" / ".tessara" / "logs"; }
  test_support::TempDir tmp;
};

TEST_F(SessionTest, LaysOutTheSessionAndItsLogFolder) {
  auto session = velquin::init_session_dir(app_data());
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->parent_path(), app_data() / "sessions");
  const std::string name = session->filename().string();
  // rfind with position 0 tests for a prefix. The name carries the process id, followed by a part
  // that this test leaves open.
  EXPECT_EQ(name.rfind("s-" + std::to_string(::getpid()) + "-", 0), 0u) << name;

  struct stat st{};
  ASSERT_EQ(::stat(session->c_str(), &st), 0);
  // The mask drops the file type bits; only the owner may enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* sub : {"staging", "config", "stubs", "stubs/metadata", "stubs/processed", "stubs/auxiliary",
                          "stubs/work"})
    EXPECT_TRUE(velquin::is_real_dir(*session / sub)) << sub;
  EXPECT_TRUE(fs::is_regular_file(*session / "heartbeat"));

  EXPECT_TRUE(velquin::is_real_dir(logs() / name));
  EXPECT_TRUE(fs::is_symlink(logs() / "current"));
  EXPECT_EQ(fs::read_symlink(logs() / "current"), logs() / name);
  // symlink_status does not follow links, so a leftover current.new would be noticed even if it
  // led nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(logs() / "current.new")));
  EXPECT_EQ(read_text(logs() / "current-path.txt"), (logs() / name).string() + "\n");

  auto dirs = velquin::build_session_dirs();
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->staging, *session / "staging");
  EXPECT_EQ(dirs->stdout_log, logs() / name / "engine.stdout.log");
  EXPECT_EQ(dirs->stderr_log, logs() / name / "engine.stderr.log");

  // A second set-up in one process makes a folder but keeps the first.
  auto again = velquin::init_session_dir(app_data());
  // The second call fails, but it records no error: SESSION_DIR_ERROR stays empty, so later
  // operations go on with the first session.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "session dir already initialised");
  EXPECT_EQ(*velquin::SESSION_DIR.get(), *session);
  EXPECT_EQ(velquin::SESSION_DIR_ERROR.get(), nullptr);
}

// The logs folder is shared by every run: a link planted at current-path.txt once had the file it
// leads to overwritten at start-up. The name is replaced as an entry; what it pointed at stays.
TEST_F(SessionTest, CurrentPathFileIsReplacedNeverWrittenThrough) {
  fs::create_directories(logs());
  const fs::path victim = tmp.path() / "victim";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, logs() / "current-path.txt");

  auto session = velquin::init_session_dir(app_data());
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(read_text(victim), "precious");
  // The status is taken without following links; a link left in place would be reported as a link,
  // even if its target were a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(logs() / "current-path.txt")));
  EXPECT_EQ(read_text(logs() / "current-path.txt"), (logs() / session->filename()).string() + "\n");
  // A leftover .tmp file here would be an unfinished replacement, and it would stay in the folder
  // that later runs share.
  for (const auto& entry : fs::directory_iterator(logs()))
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path() << " left behind";

  // A FIFO at the name is replaced too, without waiting for a reader.
  fs::remove(logs() / "current-path.txt");
  ASSERT_EQ(::mkfifo((logs() / "current-path.txt").c_str(), 0600), 0);
  // Called directly, because a second init_session_dir in this process would return an error.
  velquin::update_current_link(logs(), logs() / session->filename());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(logs() / "current-path.txt")));
}

TEST_F(SessionTest, RefusesASessionsFolderThatIsALink) {
  fs::create_directories(app_data());
  fs::create_directories(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", app_data() / "sessions");
  auto session = velquin::init_session_dir(app_data());
  ASSERT_FALSE(session);
  const std::string expected =
      (app_data() / "sessions").string() +
      " is not a directory. Refusing to use it: a symlink here would let another account redirect staged data and "
      "have the startup sweep delete whatever it points at.";
  EXPECT_EQ(session.error(), expected);
  EXPECT_EQ(*velquin::SESSION_DIR_ERROR.get(), expected);
  // The refusal comes before anything is created through the link.
  EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
  // Later operations report the first cause.
  EXPECT_EQ(velquin::require_session_dirs().error(), expected);
  // A fresh record has no folders of its own, so its error is the one stored by the failed set-up.
  velquin::AppStateRecord state;
  EXPECT_EQ(velquin::session_dirs(state).error(), expected);
}

TEST_F(SessionTest, MakesMissingSubfoldersAgainButNeverTheSessionItself) {
  auto session = velquin::init_session_dir(app_data());
  ASSERT_TRUE(session);
  fs::remove_all(*session / "staging");
  fs::remove_all(*session / "stubs" / "work");
  // The call repairs as it checks: both removed folders are back once it returns.
  ASSERT_TRUE(velquin::require_session_dirs());
  EXPECT_TRUE(velquin::is_real_dir(*session / "staging"));
  EXPECT_TRUE(velquin::is_real_dir(*session / "stubs" / "work"));

  fs::remove_all(*session / "config");
  // A file in a folder's place is reported and left where it is. The test removes it itself before
  // going on.
  std::ofstream(*session / "config") << "x";
  EXPECT_EQ(velquin::require_session_dirs().error(),
            "Failed to create config: " + (*session / "config").string() + " exists but is not a directory");
  fs::remove(*session / "config");

  // A removed log folder comes back too.
  fs::remove_all(logs() / session->filename());
  velquin::SessionDirs dirs = *velquin::build_session_dirs();
  ASSERT_TRUE(velquin::ensure_session_subdirs(dirs));
  EXPECT_TRUE(velquin::is_real_dir(logs() / session->filename()));

  // With the session folder itself gone, nothing is made again. A sub-folder created with its
  // parents would bring the session back without its 0700 mode.
  fs::remove_all(*session);
  EXPECT_EQ(velquin::require_session_dirs().error(),
            "The session directory " + session->string() +
                " has been removed. Restart the app: recreating it here would not restore its permissions.");
  EXPECT_FALSE(fs::exists(*session));
}

TEST_F(SessionTest, PrunesLogFoldersToTheFiveNewestAndLeavesLinksAndFiles) {
  fs::create_directories(logs());
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 7; ++i) {
    const fs::path old = logs() / ("old" + std::to_string(i));
    fs::create_directory(old);
    // The folders are made within moments of each other, so their ages are set by hand: old0 is
    // ten hours old and old6 four.
    ASSERT_TRUE(velquin::platform::set_modification_time(old, now - std::chrono::hours(10 - i)));
  }
  fs::create_directory_symlink(logs() / "old0", logs() / "link-to-old0");
  std::ofstream(logs() / "note.txt") << "keep";
  // An existing real `current` folder is left alone; current-path.txt still moves on.
  fs::create_directory(logs() / "current");
  ASSERT_TRUE(velquin::platform::set_modification_time(logs() / "current", now - std::chrono::hours(20)));

  auto session = velquin::init_session_dir(app_data());
  ASSERT_TRUE(session);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(logs())) left.insert(e.path().filename().string());
  // The five newest are this run's folder and old6 to old3. The real folder named current counts
  // as one more log folder and, at twenty hours, is pruned with old0 to old2. The link stays
  // although its target is gone.
  const std::set<std::string> expected = {session->filename().string(), "old6", "old5", "old4", "old3",
                                          "link-to-old0", "note.txt", "current-path.txt"};
  EXPECT_EQ(left, expected);
  EXPECT_EQ(read_text(logs() / "current-path.txt"), (logs() / session->filename()).string() + "\n");
}

TEST_F(SessionTest, HeartbeatIsStampedExplicitly) {
  auto session = velquin::init_session_dir(app_data());
  ASSERT_TRUE(session);
  // Set well into the past, so that a time within the last minute can only come from
  // write_heartbeat.
  const auto long_ago = std::chrono::system_clock::now() - std::chrono::hours(5);
  ASSERT_TRUE(velquin::platform::set_modification_time(*session / "heartbeat", long_ago));
  velquin::write_heartbeat();
  auto st = velquin::platform::stat_path(*session / "heartbeat");
  ASSERT_TRUE(st);
  EXPECT_GT(velquin::platform::modification_time(*st), std::chrono::system_clock::now() - std::chrono::minutes(1));
  // The time of the file is the whole message; nothing is written into it.
  EXPECT_EQ(st->st_size, 0);

  velquin::remove_session_dir();
  EXPECT_FALSE(fs::exists(*session));
  // The logs outlive the session they belong to.
  EXPECT_TRUE(fs::exists(logs() / session->filename()));
}

TEST_F(SessionTest, WithoutHomeTheSessionExistsButHasNoPaths) {
  ::unsetenv("HOME");
  ::unsetenv("USERPROFILE");
  ::unsetenv("HOMEDRIVE");
  auto session = velquin::init_session_dir(app_data());
  ASSERT_TRUE(session);
  EXPECT_FALSE(velquin::session_logs_dir());
  velquin::AppStateRecord state;
  // The session was created, so there is no stored cause to report, and the general message is
  // given instead.
  EXPECT_EQ(velquin::session_dirs(state).error(), "No session directory; cannot stage uploads.");
}

}  // namespace
