#include "sync/sweep.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>

#include "platform/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unsafe_files.hpp"

namespace velquin {
void PrintTo(const EngineStopOutcome& o, std::ostream* out) {
  static const char* const kinds[] = {"NoRecord", "AlreadyGone", "NotOurs", "Unverifiable", "Killed"};
  *out << kinds[static_cast<int>(o.kind)] << " " << o.pid;
}
}  // namespace velquin

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A child running `program` (sleep, or a copy of it) in its own process group, under another user
// when `uid` is given; reaped when the test ends.
class SleepingChild {
 public:
  explicit SleepingChild(const fs::path& program = "/bin/sleep", std::optional<uid_t> uid = std::nullopt) {
    const fs::path real = fs::canonical(program);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(126);
      ::execl(program.c_str(), "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    // Wait until the child runs the program, not a copy of this test program.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (velquin::image_name_of_pid(static_cast<std::uint32_t>(pid_)).value_or("") != real.string() &&
           std::chrono::steady_clock::now() < until)
      ::usleep(2000);
  }
  ~SleepingChild() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // True once the child has been killed (reaps it), waiting at most `limit` for its end.
  bool died(std::chrono::seconds limit = std::chrono::seconds(60)) {
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_pid_ = pid_;
        return WIFSIGNALED(status);
      }
      ::usleep(2000);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

 private:
  pid_t pid_ = -1;
  pid_t reaped_pid_ = -1;
};

std::uint32_t dead_pid() {
  const pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return static_cast<std::uint32_t>(p);
}

using test_support::write_text;

TEST(EnginePid, ReadsLenientlyAndRefusesWhatItCannotUse) {
  test_support::TempDir tmp;
  struct Case {
    const char* text;
    std::optional<std::pair<std::uint32_t, std::string>> expected;
  } cases[] = {
      {"123\n/opt/velquin_sync\n", std::pair<std::uint32_t, std::string>{123, "/opt/velquin_sync"}},
      {"  77 \r\n /x/y z \r\nextra\n", std::pair<std::uint32_t, std::string>{77, "/x/y z"}},
      {"123\n", std::nullopt},
      {"123\n  \n", std::nullopt},
      {"abc\n/x\n", std::nullopt},
      {"4294967296\n/x\n", std::nullopt},
      {"12\xff\n/x\n", std::nullopt},
  };
  for (const auto& c : cases) {
    write_text(tmp.path() / "engine.pid", c.text);
    auto got = velquin::read_engine_pid(tmp.path());
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->pid, c.expected->first);
      EXPECT_EQ(got->engine_path, c.expected->second);
    }
  }
  fs::remove(tmp.path() / "engine.pid");
  EXPECT_EQ(velquin::stop_recorded_engine(tmp.path()).kind, velquin::EngineStopOutcome::Kind::NoRecord);
}

// The sweep reads other runs' records: whatever stands in the place of one is no record, at once.
TEST(EnginePid, WhatIsNoRegularFileOfBoundedSizeIsNoRecord) {
  for (const auto& c : test_support::unsafe_files()) {
    test_support::TempDir tmp;
    test_support::plant_unsafe_file(tmp.path() / "engine.pid", c.kind);
    EXPECT_FALSE(velquin::read_engine_pid(tmp.path())) << c.name;
  }
  test_support::TempDir tmp;
  write_text(tmp.path() / "engine.pid", "123\n/opt/velquin_sync\n" + std::string(64 * 1024, '\n'));
  EXPECT_FALSE(velquin::read_engine_pid(tmp.path())) << "a record beyond the bound is not read";
}

TEST(Sweep, RemovesOnlyWhatIsClearlyAbandoned) {
  test_support::TempDir tmp;
  const fs::path sessions = tmp.path() / "sessions";
  fs::create_directories(sessions);
  const auto now = std::chrono::system_clock::now();
  const std::string sleep_exe = fs::canonical("/bin/sleep").string();
  SleepingChild unrelated;  // recorded under another program's name: survives
  SleepingChild engine;     // recorded under its own program: killed
  const std::uint32_t gone = dead_pid();
  const std::uint32_t alive = static_cast<std::uint32_t>(::getpid());

  struct Folder {
    std::string name;
    std::optional<std::chrono::seconds> heartbeat_age;  // negative: in the future
    std::optional<std::string> engine_pid;
    bool kept;
  };
  const std::vector<Folder> folders = {
      {"s-" + std::to_string(gone) + "-1", std::chrono::seconds(119), std::nullopt, true},
      {"s-" + std::to_string(gone) + "-2", std::chrono::seconds(120), std::nullopt, true},
      {"s-" + std::to_string(gone) + "-3", std::chrono::seconds(121), std::nullopt, false},
      {"s-" + std::to_string(gone) + "-4", std::chrono::seconds(-3600), std::nullopt, true},
      {"s-" + std::to_string(alive) + "-5", std::chrono::seconds(4000), std::nullopt, true},
      {"s-+" + std::to_string(alive) + "-6", std::nullopt, std::nullopt, true},
      {"s-" + std::to_string(gone) + "-7", std::nullopt, std::nullopt, false},
      {"leftover", std::nullopt, std::nullopt, false},
      {"s-99999999999-8", std::nullopt, std::nullopt, false},
      {"s-" + std::to_string(gone) + "-9", std::chrono::seconds(500),
       " " + std::to_string(unrelated.pid()) + " \r\n /opt/velquin/velquin_sync \r\n", false},
      {"s-" + std::to_string(gone) + "-10", std::nullopt,
       std::to_string(engine.pid()) + "\n" + sleep_exe + "\n", false},
      {"own", std::nullopt, std::nullopt, true},
  };
  for (const auto& f : folders) {
    const fs::path dir = sessions / f.name;
    fs::create_directory(dir);
    write_text(dir / "staged.bin", "data");
    if (f.heartbeat_age) {
      write_text(dir / "heartbeat", "");
      ASSERT_TRUE(velquin::platform::set_modification_time(dir / "heartbeat", now - *f.heartbeat_age));
    }
    if (f.engine_pid) write_text(dir / "engine.pid", *f.engine_pid);
  }
  // A link in `sessions` is never followed nor removed, whatever it points at.
  fs::create_directories(tmp.path() / "target");
  write_text(tmp.path() / "target" / "precious", "x");
  fs::create_directory_symlink(tmp.path() / "target", sessions / "s-1-link");

  auto report = velquin::sweep_session_dirs(sessions, sessions / "own", now);
  EXPECT_TRUE(report.failed.empty());

  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(sessions)) left.insert(e.path().filename().string());
  std::set<std::string> expected = {"s-1-link"};
  std::set<fs::path> expected_removed;
  for (const auto& f : folders) {
    if (f.kept) expected.insert(f.name);
    else expected_removed.insert(sessions / f.name);
  }
  EXPECT_EQ(left, expected);
  EXPECT_EQ(std::set<fs::path>(report.removed.begin(), report.removed.end()), expected_removed);
  EXPECT_TRUE(fs::exists(tmp.path() / "target" / "precious"));

  EXPECT_TRUE(engine.died());
  EXPECT_TRUE(velquin::pid_is_running(static_cast<std::uint32_t>(unrelated.pid())));
}

// The recorded engine is stopped when it runs the recorded program, however its path reached it:
// through a linked folder, or from a file replaced since it started (an upgrade). Nothing else is.
TEST(Sweep, RecordedEngineIsFoundThroughLinksAndReplacedFiles) {
  test_support::TempDir tmp;
  using K = velquin::EngineStopOutcome::Kind;
  const fs::path real = tmp.path() / "real";
  fs::create_directories(real);
  fs::copy_file("/bin/sleep", real / "velquin_sync");
  fs::create_directory_symlink(real, tmp.path() / "linked");
  fs::create_directories(tmp.path() / "other");
  fs::copy_file("/bin/sleep", tmp.path() / "other" / "velquin_sync");
  fs::copy_file("/bin/sleep", tmp.path() / "other" / "sleep-copy");
  fs::create_symlink(real / "velquin_sync", tmp.path() / "engine-link");

  struct Case {
    std::string name;
    fs::path started;   // the program the process runs
    fs::path recorded;  // the path engine.pid names
    bool replace;       // the program file is replaced after the start
    std::optional<uid_t> uid;
    K want;
  };
  std::vector<Case> cases = {
      {"started through a linked folder", tmp.path() / "linked" / "velquin_sync",
       tmp.path() / "linked" / "velquin_sync", false, std::nullopt, K::Killed},
      {"recorded through a link to the program", real / "velquin_sync", tmp.path() / "engine-link", false,
       std::nullopt, K::Killed},
      {"program file replaced since the start", real / "velquin_sync", real / "velquin_sync", true, std::nullopt,
       K::Killed},
      {"the engine's name in another folder", tmp.path() / "other" / "velquin_sync", real / "velquin_sync", false,
       std::nullopt, K::Killed},
      {"another program", tmp.path() / "other" / "sleep-copy", tmp.path() / "linked" / "velquin_sync", false,
       std::nullopt, K::NotOurs},
  };
  // Only a process of this user is ever stopped; another user's needs the rights to start one.
  if (::geteuid() == 0)
    cases.push_back({"another user's engine", "/bin/sleep", "/bin/sleep", false, uid_t{65534}, K::NotOurs});
  else
    std::fprintf(stderr, "not run as root: the case of another user's engine is left out\n");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SleepingChild child(c.started, c.uid);
    if (c.replace) {
      fs::copy_file("/bin/sleep", real / "velquin_sync.new", fs::copy_options::overwrite_existing);
      fs::rename(real / "velquin_sync.new", real / "velquin_sync");
    }
    write_text(tmp.path() / "engine.pid", std::to_string(child.pid()) + "\n" + c.recorded.string() + "\n");
    const auto pid = static_cast<std::uint32_t>(child.pid());
    EXPECT_EQ(velquin::stop_recorded_engine(tmp.path()), (velquin::EngineStopOutcome{c.want, pid}));
    // One it killed ends, however long that takes here; one it spared is watched a moment, which
    // a slow machine only makes a longer look.
    EXPECT_EQ(child.died(c.want == K::Killed ? std::chrono::seconds(60) : std::chrono::seconds(1)),
              c.want == K::Killed);
  }
}

TEST(Sweep, StopOutcomes) {
  test_support::TempDir tmp;
  using K = velquin::EngineStopOutcome::Kind;
  SleepingChild other;
  write_text(tmp.path() / "engine.pid", std::to_string(other.pid()) + "\n/opt/velquin_sync\n");
  EXPECT_EQ(velquin::stop_recorded_engine(tmp.path()),
            (velquin::EngineStopOutcome{K::NotOurs, static_cast<std::uint32_t>(other.pid())}));
  write_text(tmp.path() / "engine.pid", std::to_string(dead_pid()) + "\n/opt/velquin_sync\n");
  EXPECT_EQ(velquin::stop_recorded_engine(tmp.path()).kind, K::AlreadyGone);
  write_text(tmp.path() / "engine.pid", "0\n/opt/velquin_sync\n");
  EXPECT_EQ(velquin::stop_recorded_engine(tmp.path()).kind, K::AlreadyGone);
}

}  // namespace
