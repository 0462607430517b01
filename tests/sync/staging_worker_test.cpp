#include "sync/staging_worker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <expected>
#include <fstream>
#include <set>
#include <tuple>
#include <thread>

#include "commands/sync.hpp"
#include "engine_fixture.hpp"
#include "platform/files.hpp"
#include "platform/walk.hpp"
#include "records/text.hpp"
#include "sync/engine_gate.hpp"
#include "sync/log_readback.hpp"
#include "sync/supervisor.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine_test::count_of;
using engine_test::eventually;
using test_support::read_text;

namespace {

// Lowers the soft limit of open descriptors for the scope, as a desktop session's 1,024 does.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(soft, saved_.rlim_cur);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// A chain of `levels` folders named `step` below `root`, made through descriptors (its paths may
// pass the system's limit of a path), with a file "f{level}.raw" holding its level every `every`
// levels. Gives the files' paths inside `root`.
std::vector<std::string> make_deep_chain(const fs::path& root, int levels, const std::string& step, int every) {
  fs::create_directories(root);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string inside;
  std::vector<std::string> files;
  for (int level = 1; level <= levels && fd >= 0; ++level) {
    ::mkdirat(fd, step.c_str(), 0755);
    const int next = ::openat(fd, step.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    inside += (inside.empty() ? "" : "/") + step;
    if (level % every != 0) continue;
    const std::string name = "f" + std::to_string(level) + ".raw";
    const std::string text = std::to_string(level);
    const int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    EXPECT_EQ(::write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(file);
    files.push_back(inside + "/" + name);
  }
  if (fd >= 0) ::close(fd);
  return files;
}

// Removes such a chain, with whatever files it holds, two descriptors at a time: each folder's
// sub-folder is moved up in its place before it is removed.
void remove_deep_chain(const fs::path& root, const std::string& step) {
  const int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (;;) {
    const int d = ::openat(top, step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (d < 0) break;
    std::vector<std::string> names;
    if (DIR* dir = ::fdopendir(::dup(d))) {
      while (dirent* e = ::readdir(dir))
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
      ::closedir(dir);
    }
    for (const auto& name : names)
      if (name == step) ::renameat(d, name.c_str(), top, ".next");
      else ::unlinkat(d, name.c_str(), 0);
    ::close(d);
    ::unlinkat(top, step.c_str(), AT_REMOVEDIR);
    if (::renameat(top, ".next", top, step.c_str()) != 0) break;
  }
  ::close(top);
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

// A file's content read through descriptors, whatever the length of its path.
std::string read_any_length(const fs::path& path) {
  const int fd = velquin::platform::open_any_length(path.native(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(cannot open: " + std::string(std::strerror(errno)) + ")";
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

class Worker : public engine_test::EngineFixture {
 protected:
  std::vector<velquin::StagingEntry> make_files(const std::string& folder, int count, size_t size = 3) {
    std::vector<velquin::StagingEntry> entries;
    const fs::path dir = tmp.path() / folder;
    fs::create_directories(dir);
    for (int i = 0; i < count; ++i) {
      const fs::path p = dir / ("f" + std::to_string(i) + ".raw");
      std::ofstream(p, std::ios::binary) << std::string(size, static_cast<char>('a' + i % 26));
      entries.push_back({p, fs::path(folder) / p.filename()});
    }
    return entries;
  }
  void manual_run(std::vector<velquin::StagingEntry> entries, velquin::StagingPlan plan) {
    velquin::lock_app_state(*state)->manual_pending = entries.size();
    velquin::staging_worker(state, std::move(entries), dirs.staging, velquin::new_cancel_flag(), plan,
                            velquin::StagingMode::manual);
  }
  void present_engine(engine_test::FakeSeams& seams) {
    seams.child = [](velquin::platform::ChildProcess&) { return velquin::platform::ChildProcess::State::running; };
    velquin::lock_app_state(*state)->engine_child.emplace(99999999, -1);
  }
  // The stand-in pid of present_engine is dropped; a real engine is stopped by the fixture.
  void TearDown() override {
    {
      auto g = velquin::lock_app_state(*state);
      if (g->engine_child && g->engine_child->pid() == 99999999) g->engine_child.reset();
    }
    EngineFixture::TearDown();
  }
};

TEST(DurationText, AsTheGiveUpLineWritesThem) {
  EXPECT_EQ(velquin::duration_text(5s), "5s");
  EXPECT_EQ(velquin::duration_text(612250ms), "612.25s");
  EXPECT_EQ(velquin::duration_text(619073ms), "619.073s");
  EXPECT_EQ(velquin::duration_text(19500us), "19.5ms");
  EXPECT_EQ(velquin::duration_text(3us), "3\u00b5s");
  EXPECT_EQ(velquin::duration_text(40ns), "40ns");
}

TEST_F(Worker, AFailureOnTheTenthFileRemovesTheNinePlacedBefore) {
  engine_test::FakeSeams seams;
  present_engine(seams);
  engine_test::ScopedSeams scoped(seams);
  auto entries = make_files("run", 100);
  entries[9].source = tmp.path() / "vanished.raw";
  manual_run(entries, velquin::default_staging_plan());
  EXPECT_EQ(velquin::count_files_in(dirs.staging), 0u);
  const std::string message = "Failed to copy " + (tmp.path() / "vanished.raw").string() + ": No such file or directory";
  const std::string log = uploader_log();
  EXPECT_NE(log.find("] staging worker: " + message + "\n"), std::string::npos);
  EXPECT_NE(log.find("] staging worker: removed 9 file(s) staged before the failure\n"), std::string::npos);
  auto g = velquin::lock_app_state(*state);
  EXPECT_EQ(g->staging_error, message);
  EXPECT_EQ(g->manual_pending, 0u);
  EXPECT_FALSE(fs::exists(dirs.staging / "run" / "f9.raw.tmp"));
}

TEST_F(Worker, ACancelledSeedingRunKeepsWhatItStaged) {
  engine_test::FakeSeams seams;
  present_engine(seams);
  engine_test::ScopedSeams scoped(seams);
  {
    auto g = velquin::lock_app_state(*state);
    g->is_seeding = true;
    g->seed_staging_finished = true;
  }
  auto flag = velquin::new_cancel_flag();
  int polls = 0;
  seams.on_sleep = [&] {
    if (++polls == 2) flag->store(true);
  };
  auto plan = velquin::default_staging_plan();
  plan.byte_budget = 6;  // two files per batch, then waiting
  velquin::staging_worker(state, make_files("seed", 5), dirs.staging, flag, plan, velquin::StagingMode::seeding);
  EXPECT_NE(uploader_log().find("] staging worker: cancelled\n"), std::string::npos);
  EXPECT_EQ(velquin::count_files_in(dirs.staging), 2u);
  auto g = velquin::lock_app_state(*state);
  EXPECT_FALSE(g->is_seeding);
  EXPECT_FALSE(g->seed_staging_finished);
  EXPECT_EQ(g->seed_staged, 2u);
  EXPECT_FALSE(g->staging_error);
}

TEST_F(Worker, GivesUpWhenTheEngineIsGone) {
  engine_test::FakeSeams seams;
  engine_test::ScopedSeams scoped(seams);
  manual_run(make_files("run", 600), velquin::default_staging_plan());
  EXPECT_EQ(velquin::count_files_in(dirs.staging), 512u);
  auto g = velquin::lock_app_state(*state);
  EXPECT_EQ(g->staging_error,
            "Upload stopped: the upload service is no longer running. 512 file(s) have already been handed to the "
            "upload service and are kept for it \u2014 dropping the same selection again would upload those twice. 88 "
            "file(s) never reached it; only those need dropping again. Re-validate in the Configuration panel.");
  EXPECT_EQ(g->manual_pending, 0u);
  EXPECT_NE(uploader_log().find("; engine missing for at least 5s, stdout silent since then\n"), std::string::npos);
}

TEST_F(Worker, StallWindowFromStagedBytesWithAnInjectedClock) {
  engine_test::FakeSeams seams;
  present_engine(seams);
  engine_test::ScopedSeams scoped(seams);
  const fs::path waiting = dirs.staging / "waiting.raw";
  std::ofstream(waiting).close();
  fs::resize_file(waiting, 20'000'000);
  const velquin::Instant start = seams.now();
  auto plan = velquin::default_staging_plan();
  plan.byte_budget = 20'000'000;  // nothing more fits until the staged file leaves
  manual_run(make_files("run", 1), plan);
  const auto waited = seams.now() - start;
  EXPECT_GT(waited, 619073ms);
  EXPECT_LE(waited, 619073ms + 500ms);
  const std::string log = uploader_log();
  EXPECT_NE(log.find("staging worker: giving up with 1 file(s) / 20000000 bytes in staging, 619.5s since the last "
                     "file left it (window 619.073s, rate 1048576 B/s assumed); window expired with the engine "
                     "present, or missing for less than the grace, stdout silent since then\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(velquin::lock_app_state(*state)->staging_error,
            "Upload stalled: nothing has been uploaded for 11 minutes. 0 file(s) have already been handed to the "
            "upload service and are kept for it \u2014 dropping the same selection again would upload those twice. 1 "
            "file(s) never reached it; only those need dropping again. Check your network connection and the Tessara "
            "destination.");
  EXPECT_TRUE(fs::exists(waiting));
}

TEST_F(Worker, BatchesFollowTheEngineTakingFiles) {
  ASSERT_NO_FATAL_FAILURE(start_held_engine());
  auto entries = make_files("batch", 600, 100);
  auto n = velquin::copy_to_daemon(state, {(tmp.path() / "batch").string()});
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 600u);
  ASSERT_TRUE(eventually([&] { return velquin::lock_app_state(*state)->manual_pending == 88; }));
  EXPECT_EQ(velquin::count_files_in(dirs.staging), 512u);

  fs::remove(hold);
  ASSERT_TRUE(eventually([&] {
    return velquin::lock_app_state(*state)->manual_pending == 0 && velquin::count_files_in(dirs.staging) == 0;
  }, std::chrono::seconds(120)));
  for (const auto& e : entries) EXPECT_EQ(read_text(copies / e.name), read_text(e.source)) << e.name;
  EXPECT_NE(uploader_log().find("] staging worker: all files staged\n"), std::string::npos);
}

// Whether `path` holds exactly `size` bytes, each of them `fill`.
bool holds_only(const fs::path& path, std::size_t size, char fill) {
  std::ifstream in(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  std::size_t seen = 0;
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    const auto n = static_cast<std::size_t>(in.gcount());
    if (std::string_view(block.data(), n).find_first_not_of(fill) != std::string_view::npos) return false;
    seen += n;
  }
  return seen == size;
}

// Another run is still writing its big.bin under the first temporary name when this run places a
// big.bin of its own, linked or copied: the other run's file is neither removed nor written
// through, and this run's file is staged whole.
TEST_F(Worker, AnotherRunsTemporaryFileIsLeftAlone) {
  for (const bool settled : {false, true}) {
    const std::string run = settled ? "linked" : "copied";
    SCOPED_TRACE(run);
    const fs::path staging = tmp.path() / ("staging-" + run);
    fs::create_directories(staging);
    const fs::path source = tmp.path() / run / "big.bin";
    fs::create_directories(source.parent_path());
    std::ofstream(source, std::ios::binary) << "this run's bytes";
    // Untouched for a minute, a source is staged as a hard link.
    if (settled) fs::last_write_time(source, fs::file_time_type::clock::now() - 1min);
    ASSERT_EQ(velquin::is_settled_file(source), settled);
    const std::string others = "another run's bytes, still being written";
    std::ofstream(staging / "big.bin.tmp", std::ios::binary) << others;

    const auto placed = velquin::place_staged_file({source, "big.bin"}, staging);
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, fs::path("big.bin"));
    EXPECT_EQ(read_text(staging / "big.bin"), "this run's bytes");
    EXPECT_EQ(read_text(staging / "big.bin.tmp"), others);
    EXPECT_EQ(read_text(source), "this run's bytes");
  }
}

// Two drops at once, each of a large file named big.bin: each file is written under a temporary
// name of its own and staged whole under a name of its own, and the engine uploads both.
TEST_F(Worker, TwoDropsOfLargeFilesWithOneNameAtOnceStageBothWhole) {
  ASSERT_NO_FATAL_FAILURE(start_held_engine());

  // Written just now, so both are copied rather than linked: the copies run side by side.
  constexpr std::size_t size = 96u << 20;
  const std::pair<std::string, char> drops[] = {{"a", 'A'}, {"b", 'B'}};
  for (const auto& [folder, fill] : drops) {
    fs::create_directories(tmp.path() / folder);
    std::ofstream(tmp.path() / folder / "big.bin", std::ios::binary) << std::string(size, fill);
  }
  std::vector<std::thread> callers;
  std::vector<std::expected<std::uint64_t, velquin::McpError>> answers(2);
  for (int i = 0; i < 2; ++i)
    callers.emplace_back([&, i] {
      answers[i] = velquin::copy_to_daemon(state, {(tmp.path() / drops[i].first / "big.bin").string()});
    });
  for (auto& t : callers) t.join();
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, 1u);
  }
  ASSERT_TRUE(eventually([&] {
    auto g = velquin::lock_app_state(*state);
    return g->manual_pending == 0 || g->staging_error;
  }, std::chrono::seconds(120)));
  EXPECT_EQ(velquin::lock_app_state(*state)->staging_error, std::nullopt);
  EXPECT_EQ(count_of(uploader_log(), "] staging worker: all files staged\n"), 2u) << uploader_log();

  // Whole, each under its own name, and nothing else in staging.
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dirs.staging)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names, (std::vector<std::string>{"big (2).bin", "big.bin"}));
  const bool a_first = holds_only(dirs.staging / "big.bin", size, 'A');
  EXPECT_TRUE(holds_only(dirs.staging / "big.bin", size, a_first ? 'A' : 'B'));
  EXPECT_TRUE(holds_only(dirs.staging / "big (2).bin", size, a_first ? 'B' : 'A'));

  fs::remove(hold);
  ASSERT_TRUE(eventually([&] { return velquin::count_files_in(dirs.staging) == 0; }, std::chrono::seconds(120)));
  EXPECT_TRUE(holds_only(copies / "big.bin", size, a_first ? 'A' : 'B'));
  EXPECT_TRUE(holds_only(copies / "big (2).bin", size, a_first ? 'B' : 'A'));
}

// A drop of a folder deeper than a desktop session's 1,024 descriptors allow to hold, and one whose
// paths pass the system's limit of a path (4,096 bytes), under those 1,024 descriptors: every file
// is listed and staged.
TEST_F(Worker, DeepFoldersAreStagedWholeUnderTheDesktopDescriptorLimit) {
  engine_test::FakeSeams seams;
  present_engine(seams);
  engine_test::ScopedSeams scoped(seams);
  // 1,500 levels of "d", a file every 100 levels; 2,000 levels of "dd" (paths of over 6,000
  // bytes), a file every 100 levels; 300 levels of 24 bytes a name (over 7,500 bytes), a file
  // every 30 levels.
  const std::tuple<int, std::string, int> trees[] = {
      {1500, "d", 100}, {2000, "dd", 100}, {300, std::string(24, 'l'), 30}};
  // Removing thousands of folders one by one takes seconds on a busy journalled disk, and no
  // time in memory: the trees and their staging folder are made in memory where there is one.
  std::string pattern =
      fs::is_directory("/dev/shm") ? "/dev/shm/velquin-deep-XXXXXX" : (tmp.path() / "deep-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path place = pattern;
  const fs::path staging = place / "staging";
  fs::create_directories(staging);
  struct Removal {
    const fs::path& place;
    ~Removal() {
      for (const auto& [levels, step, every] : trees) {
        const std::string tree = "deep" + std::to_string(levels);
        remove_deep_chain(place / "staging" / tree, step);
        remove_deep_chain(place / tree, step);
      }
      std::error_code ignored;
      fs::remove_all(place, ignored);
    }
    const std::tuple<int, std::string, int> (&trees)[3];
  } removal{place, trees};
  for (const auto& [levels, step, every] : trees) {
    const std::string tree = "deep" + std::to_string(levels);
    SCOPED_TRACE(tree);
    const fs::path root = place / tree;
    const auto files = make_deep_chain(root, levels, step, every);
    ASSERT_EQ(files.size(), static_cast<std::size_t>(levels / every));
    std::set<std::string> expected;
    for (const auto& f : files) expected.insert(tree + "/" + f);
    {
      DescriptorLimit limit(1024);
      ASSERT_TRUE(limit.ok());
      auto list = velquin::scan_seed_folder(root);
      EXPECT_EQ(list.shortfall(), std::nullopt);
      std::set<std::string> names;
      for (const auto& e : list) names.insert(e.name.native());
      EXPECT_EQ(names, expected);
      velquin::lock_app_state(*state)->manual_pending = list.size();
      velquin::staging_worker(state, std::move(list), staging, velquin::new_cancel_flag(),
                              velquin::default_staging_plan(), velquin::StagingMode::manual);
      EXPECT_EQ(velquin::list_staged_files(staging / tree).size(), files.size());
    }
    {
      auto g = velquin::lock_app_state(*state);
      EXPECT_EQ(g->staging_error, std::nullopt);
      EXPECT_EQ(g->manual_pending, 0u);
    }
    for (const auto& f : files) {
      const std::string level = f.substr(f.rfind("/f") + 2, f.size() - f.rfind("/f") - 6);
      EXPECT_EQ(read_any_length(staging / tree / f), level) << f.size() << " bytes deep";
    }
  }
  EXPECT_EQ(count_of(uploader_log(), "] staging worker: all files staged\n"), 3u) << uploader_log();
}

// File names up to the system's 255 bytes, text of one and of two bytes a character, copied and
// linked: each is staged under its own name, and a second file of that name under a numbered name
// that fits too. A folder holding such a name is staged whole.
TEST_F(Worker, EveryNameTheFileSystemAllowsIsStaged) {
  const std::size_t lengths[] = {5, 250, 251, 252, 253, 254, 255};
  for (const bool settled : {false, true})
    for (const bool two_byte : {false, true})
      for (const std::size_t length : lengths) {
        std::string stem;
        while (stem.size() + 4 < length) stem += (two_byte && stem.size() + 6 <= length) ? "\u00e9" : "n";
        const std::string name = stem + ".raw";
        ASSERT_EQ(name.size(), length);
        const std::string run = std::string(settled ? "linked" : "copied") + (two_byte ? "-2" : "-1") + "-" +
                                std::to_string(length);
        SCOPED_TRACE(run);
        const fs::path staging = tmp.path() / ("staging-" + run);
        fs::create_directories(staging);
        std::vector<fs::path> sources;
        for (const char* from : {"a", "b"}) {
          const fs::path source = tmp.path() / run / from / name;
          fs::create_directories(source.parent_path());
          std::ofstream(source, std::ios::binary) << "from " << from;
          if (settled) fs::last_write_time(source, fs::file_time_type::clock::now() - 1min);
          sources.push_back(source);
        }
        const auto first = velquin::place_staged_file({sources[0], name}, staging);
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(*first, fs::path(name));
        EXPECT_EQ(read_text(staging / name), "from a");
        const auto second = velquin::place_staged_file({sources[1], name}, staging);
        ASSERT_TRUE(second) << second.error();
        const std::string other = second->native();
        EXPECT_LE(other.size(), 255u);
        EXPECT_TRUE(other.ends_with(" (2).raw")) << other;
        EXPECT_TRUE(velquin::is_valid_utf8(other)) << other;
        EXPECT_EQ(read_text(staging / other), "from b");
        EXPECT_EQ(velquin::count_files_in(staging), 2u);
        EXPECT_EQ(fs::equivalent(staging / name, sources[0]), settled);
      }

  // Five files and one of 253 bytes in a folder: all six staged.
  engine_test::FakeSeams seams;
  present_engine(seams);
  engine_test::ScopedSeams scoped(seams);
  auto entries = make_files("folder", 5);
  const std::string long_name = std::string(249, 'n') + ".raw";
  std::ofstream(tmp.path() / "folder" / long_name) << "long";
  auto list = velquin::scan_seed_folder(tmp.path() / "folder");
  ASSERT_EQ(list.size(), 6u);
  velquin::lock_app_state(*state)->manual_pending = list.size();
  velquin::staging_worker(state, std::move(list), dirs.staging, velquin::new_cancel_flag(),
                          velquin::default_staging_plan(), velquin::StagingMode::manual);
  EXPECT_EQ(velquin::lock_app_state(*state)->staging_error, std::nullopt);
  EXPECT_EQ(velquin::count_files_in(dirs.staging), 6u);
  EXPECT_EQ(read_text(dirs.staging / "folder" / long_name), "long");
}

// A drop fails after the engine took its first file and a newer drop staged a file of the same
// name: the failing drop leaves the newer drop's file alone, whether that is a copy of another
// file or a second link to the same one.
TEST_F(Worker, AFailingDropLeavesANewerDropsFileOfTheSameNameAlone) {
  for (const bool same_source : {false, true}) {
    SCOPED_TRACE(same_source ? "a newer link to the same file" : "a newer copy of another file");
    const fs::path staging = tmp.path() / (same_source ? "staging-linked" : "staging-copied");
    fs::create_directories(staging);
    engine_test::FakeSeams seams;
    present_engine(seams);
    engine_test::ScopedSeams scoped(seams);
    const std::string folder = same_source ? "linked" : "copied";
    auto entries = make_files(folder, 2);
    for (const auto& e : entries) fs::last_write_time(e.source, fs::file_time_type::clock::now() - 1min);
    const fs::path newer = tmp.path() / (folder + "-newer") / "f0.raw";
    fs::create_directories(newer.parent_path());
    std::ofstream(newer) << "new";
    seams.on_sleep = [&] {
      // The first file waits alone under the budget; now the engine takes it, ...
      ASSERT_TRUE(fs::remove(staging / folder / "f0.raw"));
      // ... a newer drop stages its own f0.raw (once the clock that stamps files has moved on), ...
      timespec placed{}, now{};
      ::clock_gettime(CLOCK_REALTIME, &placed);
      do ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
      while (now.tv_sec < placed.tv_sec || (now.tv_sec == placed.tv_sec && now.tv_nsec <= placed.tv_nsec));
      const auto staged = velquin::place_staged_file({same_source ? entries[0].source : newer, entries[0].name}, staging);
      ASSERT_TRUE(staged) << staged.error();
      EXPECT_EQ(*staged, entries[0].name);
      // ... and this drop's second file vanishes before it is placed.
      fs::remove(entries[1].source);
    };
    auto plan = velquin::default_staging_plan();
    plan.byte_budget = 3;  // one file at a time
    velquin::lock_app_state(*state)->manual_pending = 2;
    velquin::staging_worker(state, entries, staging, velquin::new_cancel_flag(), plan, velquin::StagingMode::manual);
    EXPECT_NE(velquin::lock_app_state(*state)->staging_error, std::nullopt);
    EXPECT_EQ(read_text(staging / folder / "f0.raw"), same_source ? "aaa" : "new");
    EXPECT_EQ(uploader_log().find("removed 1 file(s) staged before the failure"), std::string::npos);
  }
}

// A listed file replaced by a FIFO before it is placed, fresh (to be copied) or settled (to be
// linked): the run fails naming it, at once, and stages no FIFO.
TEST_F(Worker, AFileSwappedForAFifoFailsTheRunWithoutBlocking) {
  for (const bool settled : {false, true}) {
    const std::string folder = settled ? "settled" : "fresh";
    SCOPED_TRACE(folder);
    engine_test::FakeSeams seams;
    present_engine(seams);
    engine_test::ScopedSeams scoped(seams);
    auto entries = make_files(folder, 3);
    auto list = velquin::scan_seed_folder(tmp.path() / folder);
    ASSERT_EQ(list.size(), 3u);
    const fs::path fifo = tmp.path() / folder / "f1.raw";
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    if (settled) {
      ASSERT_TRUE(velquin::platform::set_modification_time(fifo, std::chrono::system_clock::now() - 1h));
    }
    const fs::path staging = tmp.path() / ("staging-" + folder);
    fs::create_directories(staging);
    velquin::lock_app_state(*state)->manual_pending = 3;
    std::atomic<bool> ended = false;
    std::thread run([&] {
      velquin::staging_worker(state, std::move(list), staging, velquin::new_cancel_flag(),
                              velquin::default_staging_plan(), velquin::StagingMode::manual);
      ended = true;
    });
    const bool ended_alone = eventually([&] { return ended.load(); });
    // A worker stuck in the FIFO is let go, so that the test can end.
    while (!ended) {
      const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
      std::this_thread::yield();
    }
    run.join();
    EXPECT_TRUE(ended_alone);
    EXPECT_EQ(velquin::lock_app_state(*state)->staging_error,
              "Failed to copy " + fifo.string() + ": not a regular file");
    std::vector<fs::path> left;
    for (const auto& e : fs::recursive_directory_iterator(staging))
      if (!e.is_directory()) left.push_back(e.path());
    EXPECT_EQ(left, std::vector<fs::path>{}) << "nothing stays staged, and never a FIFO";
    fs::remove(fifo);
  }
}

// A drop of a 1,500-level folder through the command and the stand-in engine, with the program's
// descriptors limited to a desktop session's 1,024: the engine uploads every file.
TEST_F(Worker, ADeepDropUnderTheDesktopDescriptorLimitIsUploadedWhole) {
  // Another program, with its own limit: started before this one's is lowered.
  ASSERT_NO_FATAL_FAILURE(start_held_engine());
  const fs::path root = tmp.path() / "deep";
  const auto files = make_deep_chain(root, 1500, "d", 100);
  ASSERT_EQ(files.size(), 15u);
  {
    DescriptorLimit limit(1024);
    ASSERT_TRUE(limit.ok());
    auto n = velquin::copy_to_daemon(state, {root.string()});
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 15u);
    ASSERT_TRUE(eventually([&] {
      auto g = velquin::lock_app_state(*state);
      return g->manual_pending == 0 || g->staging_error;
    }));
  }
  EXPECT_EQ(velquin::lock_app_state(*state)->staging_error, std::nullopt);
  EXPECT_EQ(count_of(uploader_log(), "] staging worker: all files staged\n"), 1u) << uploader_log();
  fs::remove(hold);
  ASSERT_TRUE(eventually([&] { return velquin::count_files_in(dirs.staging) == 0; }, std::chrono::seconds(120)));
  for (const auto& f : files) {
    const std::string level = f.substr(f.rfind("/f") + 2, f.size() - f.rfind("/f") - 6);
    EXPECT_EQ(read_text(copies / "deep" / f), level) << f.size() << " bytes deep";
  }
}

TEST_F(Worker, SeedingEndToEnd) {
  const fs::path copies = tmp.path() / "uploaded";
  ::setenv("VELQUIN_SYNC_SETTLE_MS", "0", 1);
  ::setenv("VELQUIN_SYNC_COPY_TO", copies.c_str(), 1);
  velquin::lock_app_state(*state)->license_path = "lic";
  auto step_until = [&](const std::function<bool(velquin::AppStateRecord&)>& done, int seconds = 60) {
    return eventually([&] {
      velquin::supervise_engine(*state);
      return done(*velquin::lock_app_state(*state));
    }, std::chrono::seconds(seconds));
  };
  ASSERT_TRUE(step_until([](velquin::AppStateRecord& s) { return s.handshake_done; }));

  // A folder of files: staged, uploaded, then live auto-sync on it.
  auto entries = make_files("seeded", 40, 5000);
  const fs::path folder = tmp.path() / "seeded";
  auto answer = velquin::start_sync_with_seed(state, folder.string());
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(velquin::sync_status_json(*answer).dump(), R"({"running":true,"message":"Seeding 40 existing file(s)…"})");
  EXPECT_EQ(velquin::start_sync_with_seed(state, folder.string())->message, "Already seeding");
  ASSERT_TRUE(step_until([](velquin::AppStateRecord& s) { return s.auto_sync_running && s.handshake_done; }, 120));
  for (const auto& e : entries) EXPECT_EQ(read_text(copies / e.name), read_text(e.source)) << e.name;
  {
    auto g = velquin::lock_app_state(*state);
    EXPECT_FALSE(g->is_seeding);
    EXPECT_EQ(g->seed_total, 0u);
    EXPECT_EQ(g->engine_config_path, dirs.config / "auto.conf");
  }
  const std::string log = uploader_log();
  EXPECT_NE(log.find("] start_sync_with_seed: 40 file(s) to stage from " + folder.string() + "\n"), std::string::npos);
  EXPECT_NE(log.find("] seeding\u2192autosync: all staged files processed; starting live auto-sync\n"), std::string::npos);
  EXPECT_NE(log.find("] seeding\u2192autosync: transition complete\n"), std::string::npos);

  // A file written afterwards is uploaded by live auto-sync; the folder keeps its files.
  std::ofstream(folder / "later.raw") << "written after the switch";
  ASSERT_TRUE(eventually([&] { return read_text(copies / "later.raw") == "written after the switch"; }));
  EXPECT_TRUE(fs::exists(folder / "f0.raw"));

  // An empty folder goes straight to auto-sync.
  ASSERT_TRUE(velquin::stop_sync(*state));
  ASSERT_TRUE(step_until([](velquin::AppStateRecord& s) { return s.handshake_done; }));
  fs::create_directories(tmp.path() / "empty" / ".git");
  std::ofstream(tmp.path() / "empty" / "x.tmp") << "t";
  auto direct = velquin::start_sync_with_seed(state, (tmp.path() / "empty").string());
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(direct->message, "Auto-sync started (no existing files found)");
  EXPECT_TRUE(velquin::lock_app_state(*state)->auto_sync_running);
  EXPECT_NE(uploader_log().find("] start_sync_with_seed: no files found, starting auto-sync directly\n"),
            std::string::npos);
}

}  // namespace
