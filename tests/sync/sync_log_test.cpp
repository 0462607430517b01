/*
 * Checks the text that get_sync_log builds from three log files and the state that stop_sync
 * leaves behind. The log tests plant files at the fixture's paths, then compare the report's
 * sections, which come in a fixed order: uploader, stdout, stderr. A log that cannot be shown
 * still gets its heading, with the reason in parentheses below it. The last test fills the shared
 * application state under its lock, stops the sync and reads the state again.
 */
#include <fstream>

#include "commands/sync.hpp"
#include "engine_fixture.hpp"
#include "sync/staging_worker.hpp"
#include "tests/support/unsafe_files.hpp"

namespace fs = std::filesystem;

namespace {

class SyncLog : public engine_test::EngineFixture {};

TEST_F(SyncLog, SectionsWithTheirHeadings) {
  const fs::path logs = dirs.stdout_log.parent_path();
  std::ofstream(logs / "uploader.log") << "[1] hello\n";
  // The byte 0xFF cannot occur in UTF-8, so this log exists but fails to decode. No stdout log is
  // written, which gives one report with a readable, a missing and an undecodable log.
  std::ofstream(dirs.stderr_log) << "bad \xff byte";
  const std::string text = velquin::get_sync_log();
  // The uploader log's own newline is kept and the section adds another, hence the blank line
  // after "[1] hello".
  EXPECT_EQ(text, "=== Uploader Log (" + (logs / "uploader.log").string() + ") ===\n[1] hello\n\n" +
                      "=== velquin_sync stdout (" + dirs.stdout_log.string() + ") ===\n(" + dirs.stdout_log.string() +
                      " not readable: No such file or directory)\n" + "=== velquin_sync stderr (" +
                      dirs.stderr_log.string() + ") ===\n(" + dirs.stderr_log.string() +
                      " not readable: stream did not contain valid UTF-8)\n");
}

// Whatever stands in a log's place, its section says why it is not shown; the command neither
// waits on a FIFO nor reads a device without end.
TEST_F(SyncLog, ALogThatIsNoRegularFileOfBoundedSizeIsNamedNotRead) {
  using test_support::UnsafeFile;
  const fs::path logs = dirs.stdout_log.parent_path();
  for (const auto& c : test_support::unsafe_files()) {
    const fs::path log = logs / "uploader.log";
    // The entry from the previous round may be a directory, so it is removed with its contents
    // before the next kind takes the same name.
    fs::remove_all(log);
    // 65 << 20 is 68,157,440 bytes, one MiB over the 64 MiB limit named in the expected message.
    test_support::plant_unsafe_file(log, c.kind, std::uintmax_t{65} << 20);
    std::string reason;
    switch (c.kind) {
      case UnsafeFile::fifo:
      case UnsafeFile::endless_device: reason = "not a regular file"; break;
      case UnsafeFile::directory: reason = "Is a directory"; break;
      case UnsafeFile::oversized: reason = "the file is larger than 64 MiB"; break;
      case UnsafeFile::dangling_link: reason = "No such file or directory"; break;
    }
    const std::string text = velquin::get_sync_log();
    const std::string section =
        "=== Uploader Log (" + log.string() + ") ===\n(" + log.string() + " not readable: " + reason + ")\n";
    EXPECT_TRUE(text.starts_with(section)) << c.name << "\n" << text.substr(0, 300);
  }
}

TEST_F(SyncLog, WithoutSessionDirectory) {
  velquin::SESSION_DIR.reset_for_tests();
  const std::string none = "(no session directory; nothing was logged)\n";
  EXPECT_EQ(velquin::get_sync_log(), "=== Uploader Log ===\n" + none + "=== velquin_sync stdout ===\n" + none +
                                         "=== velquin_sync stderr ===\n" + none);
}

TEST_F(SyncLog, StopSyncCancelsASeedingRun) {
  // The test keeps its own handle to the flag, so it can still see the cancellation after the
  // state has dropped its handle.
  auto flag = velquin::new_cancel_flag();
  {
    auto g = velquin::lock_app_state(*state);
    g->is_seeding = true;
    g->seed_total = 5;
    g->seed_staged = 2;
    g->seed_folder = "/data/run";
    g->manual_pending = 3;
    g->staging_cancel = flag;
    g->files_total = 5;
    g->staging_error = "kept";
  }
  auto answer = velquin::stop_sync(*state);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message, "Auto-sync stopped; daemon restarted");
  EXPECT_FALSE(answer->running);
  EXPECT_TRUE(flag->load());
  auto g = velquin::lock_app_state(*state);
  EXPECT_FALSE(g->is_seeding);
  EXPECT_EQ(g->seed_total, 0u);
  EXPECT_EQ(g->seed_staged, 0u);
  EXPECT_FALSE(g->seed_folder);
  EXPECT_FALSE(g->staging_cancel);
  EXPECT_EQ(g->manual_pending, 0u);
  // The file total and the last staging error outlive the stop; only the seeding and pending
  // fields are cleared.
  EXPECT_EQ(g->files_total, 5u);
  EXPECT_EQ(g->staging_error, "kept");
  EXPECT_FALSE(g->engine_child);  // no licence path: nothing started
}

}  // namespace
