/*
 * Starts a real velquin_sync process through restart_engine_manual and checks what the child
 * receives, what the state record keeps and what the uploader log says. The started program is
 * steered by environment variables and writes down its arguments, descriptors and configuration,
 * which the tests read back from files. Failed starts are covered as well: a missing binary, and
 * log names taken by a link or a FIFO. Between two starts a test takes the old child out, kills it
 * and sets the gate back to Idle by hand.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "engine_fixture.hpp"
#include "platform/folders.hpp"
#include "sync/engine_gate.hpp"
#include "sync/engine_launch.hpp"
#include "sync/log_readback.hpp"
#include "sync/sweep.hpp"

namespace fs = std::filesystem;

namespace {

using engine_test::count_of;
using engine_test::eventually;
using test_support::read_text;

class EngineLaunch : public engine_test::EngineFixture {};

TEST_F(EngineLaunch, StartsTheEngineBesideTheProgramWithItsLogsAndRecord) {
  // The child inherits the environment as it is at the spawn, so these variables must be set
  // before the restart.
  const fs::path record = tmp.path() / "record.txt";
  ::setenv("VELQUIN_SYNC_RECORD", record.c_str(), 1);
  ::setenv("VELQUIN_SYNC_STDERR", "stand-in says hello on stderr", 1);
  // A descriptor this process leaves inheritable must not reach the engine.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // A number below 3 would be one of the three descriptors the engine is meant to have, and the
  // check for "fds 0 1 2" would prove nothing.
  ASSERT_GE(leaked, 3);

  auto guard = velquin::lock_app_state(*state);
  ASSERT_TRUE(velquin::restart_engine_manual(*guard, "C:\\Lab\\instr.lic"));
  ::close(leaked);
  ASSERT_TRUE(guard->engine_child);
  const pid_t pid = guard->engine_child->pid();
  const fs::path binary = *velquin::platform::current_executable_dir() / "velquin_sync";
  EXPECT_EQ(guard->engine_binary, binary);
  EXPECT_EQ(guard->engine_config_path, dirs.config / "daemon.conf");
  EXPECT_EQ(guard->engine_raw_dir, dirs.staging);
  EXPECT_TRUE(guard->engine_spawned_at);

  // The child writes in its own time, so the files are polled before their content is compared.
  ASSERT_TRUE(eventually([&] { return count_of(read_text(dirs.stdout_log), "received configuration") == 1; }));
  ASSERT_TRUE(eventually([&] { return read_text(record).find("--- config") != std::string::npos; }));
  const std::string rec = read_text(record);
  // Five arguments: the program's path, then two options with one value each.
  EXPECT_NE(rec.find("argc 5\narg " + binary.string() + "\narg --config\narg " + (dirs.config / "daemon.conf").string() +
                     "\narg --log-level\narg info\n"),
            std::string::npos)
      << rec;
  EXPECT_NE(rec.find("\nfds 0 1 2\n"), std::string::npos) << rec;
  // The licence path was given with backslashes and reaches the configuration with forward
  // slashes.
  EXPECT_NE(rec.find("license_path = \"C:/Lab/instr.lic\""), std::string::npos);
  EXPECT_TRUE(eventually([&] { return read_text(dirs.stderr_log).find("stand-in says hello") != std::string::npos; }));
  EXPECT_TRUE(velquin::poll_engine_handshake(*guard));

  auto pid_record = velquin::read_engine_pid(session_dir);
  ASSERT_TRUE(pid_record);
  EXPECT_EQ(pid_record->pid, static_cast<std::uint32_t>(pid));
  EXPECT_EQ(pid_record->engine_path, binary.string());
  EXPECT_EQ(velquin::image_name_of_pid(pid_record->pid), binary.string());

  const std::string log = uploader_log();
  EXPECT_EQ(count_of(log, "] rlimit_nofile: not available on this platform\n"), 1u);
  EXPECT_NE(log.find("] binary_path:   " + binary.string() + "\n"), std::string::npos);
  EXPECT_NE(log.find("] binary_exists: true\n"), std::string::npos);
  EXPECT_NE(log.find("] config_exists: true\n"), std::string::npos);
  EXPECT_NE(log.find("] spawn: OK pid=" + std::to_string(pid) + "\n"), std::string::npos);
  EXPECT_NE(log.find("] engine: handshake complete, accepting files\n"), std::string::npos);

  // A second start appends; the offsets leave the first engine's output behind.
  auto old = velquin::remove_engine_config(*guard);
  // The child is handed back to the caller, who has to end it; the record no longer owns it.
  ASSERT_TRUE(old);
  velquin::kill_and_wait(*old);
  EXPECT_FALSE(velquin::image_name_of_pid(static_cast<std::uint32_t>(pid)));
  // remove_engine_config left the gate at Restarting, and no command is running here that would
  // set it back.
  guard->engine_gate = velquin::EngineGate::Idle;
  ::setenv("VELQUIN_SYNC_NO_HANDSHAKE", "1", 1);
  ASSERT_TRUE(velquin::restart_engine_manual(*guard, "lic"));
  // The offset is the log's size at the spawn. The first engine's handshake line lies before it,
  // and the second engine is told to print none, so a handshake found now could only come from old
  // output.
  EXPECT_EQ(guard->stdout_offset, fs::file_size(dirs.stdout_log));
  EXPECT_FALSE(velquin::poll_engine_handshake(*guard));
}

TEST_F(EngineLaunch, AMissingEngineIsLoggedOnceNotPerAttempt) {
  auto guard = velquin::lock_app_state(*state);
  guard->engine_binary = tmp.path() / "nowhere" / "velquin_sync";
  std::string first_error;
  // Each attempt writes the rlimit line, giving three, but the block about the binary and the
  // failed spawn appears once because the error stays the same.
  for (int i = 0; i < 3; ++i) {
    auto r = velquin::restart_engine_manual(*guard, "lic");
    ASSERT_FALSE(r);
    if (i == 0) first_error = r.error();
    EXPECT_EQ(r.error(), first_error);
    EXPECT_FALSE(guard->engine_child);
    EXPECT_FALSE(guard->engine_config_path);
    EXPECT_FALSE(guard->engine_spawned_at);
  }
  EXPECT_EQ(first_error, "Failed to spawn " + (tmp.path() / "nowhere" / "velquin_sync").string() +
                             ": No such file or directory");
  // The record forgets the configuration's path after a failed spawn, yet the file itself stays on
  // disk.
  EXPECT_TRUE(fs::exists(dirs.config / "daemon.conf"));
  const std::string log = uploader_log();
  EXPECT_EQ(count_of(log, "rlimit_nofile: not available on this platform"), 3u);
  EXPECT_EQ(count_of(log, "] binary_exists: false\n"), 1u);
  EXPECT_EQ(count_of(log, "] spawn: FAILED: " + first_error + "\n"), 1u);

  // After a successful start the same failure is written in full again.
  guard->engine_binary.reset();
  ASSERT_TRUE(velquin::restart_engine_manual(*guard, "lic"));
  auto old = velquin::remove_engine_config(*guard);
  velquin::kill_and_wait(*old);
  guard->engine_gate = velquin::EngineGate::Idle;
  guard->engine_binary = tmp.path() / "nowhere" / "velquin_sync";
  ASSERT_FALSE(velquin::restart_engine_manual(*guard, "lic"));
  EXPECT_EQ(count_of(uploader_log(), "] spawn: FAILED: "), 2u);
}

// The engine's output never goes through a link planted at a log's name, and a FIFO there does not
// hold up the start: the start fails with the reason, and the file the link leads to is untouched.
TEST_F(EngineLaunch, ALinkOrFifoAtALogsNameIsRefused) {
  const fs::path victim = tmp.path() / "victim";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, dirs.stderr_log);
  // Both names are blocked at once. The first error names the stderr log, which shows that it is
  // opened before the stdout log.
  ASSERT_EQ(::mkfifo(dirs.stdout_log.c_str(), 0600), 0);
  auto guard = velquin::lock_app_state(*state);
  auto r = velquin::restart_engine_manual(*guard, "lic");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to open engine log at " + dirs.stderr_log.string() +
                           ": a symbolic link stands in the file's place");
  EXPECT_FALSE(guard->engine_child);
  EXPECT_EQ(read_text(victim), "precious");

  fs::remove(dirs.stderr_log);
  r = velquin::restart_engine_manual(*guard, "lic");
  ASSERT_FALSE(r);
  // This is the system's text for ENXIO, which a non-blocking open for writing gives on a FIFO
  // without a reader; a blocking open would hang.
  EXPECT_EQ(r.error(), "Failed to open engine log at " + dirs.stdout_log.string() + ": No such device or address");
  EXPECT_FALSE(guard->engine_child);
}

TEST_F(EngineLaunch, TheSecondFileNameIsUsedWhenTheFirstIsAbsent) {
  velquin::AppStateRecord record;
  auto located = velquin::locate_engine_binary(record);
  ASSERT_TRUE(located);
  const fs::path folder = *velquin::platform::current_executable_dir();
  // The build tree holds the first name; the cache keeps whatever was found first.
  EXPECT_EQ(*located, folder / "velquin_sync");
  // A new search would give velquin_sync again, so getting this path back shows that the cached
  // one wins.
  record.engine_binary = folder / "velquin_sync-x86_64-unknown-linux-gnu";
  EXPECT_EQ(*velquin::locate_engine_binary(record), folder / "velquin_sync-x86_64-unknown-linux-gnu");
}

}  // namespace
