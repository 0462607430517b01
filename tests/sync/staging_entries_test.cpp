/*
 * Follows files from a user's selection into the staging folder. The first tests take the pieces
 * alone: size texts, name rules, mount points, the folder scan and the list that holds its
 * entries. The Staging tests then call copy_to_daemon and start_sync_with_seed on a state that
 * passes for ready, wait for the worker thread, and look at the folder, the counts and the log.
 * Much of the rest is about refusals, which must leave the queue and the counts as they were. The
 * last fixture mounts a small volume to check the disk space rule.
 */
#include "sync/staging_entries.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <system_error>
#include <tuple>

#include "commands/sync.hpp"
#include "commands/dispatcher.hpp"
#include "framework/paths.hpp"
#include "mcp/state/state.hpp"
#include "records/text.hpp"
#include "engine_fixture.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

TEST(SizeText, DecimalUnitsAtTheirBoundaries) {
  // The unit is chosen before rounding, so 999,999 reads "1000.0 kB" and not "1.0 MB". Units are
  // powers of 1000: 1,536 bytes are 1.5 kB.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 bytes"},          {999, "999 bytes"},        {1000, "1.0 kB"},           {1536, "1.5 kB"},
      {999'999, "1000.0 kB"},  {1'000'000, "1.0 MB"},     {2'147'483'648, "2.1 GB"},  {999'999'999'999, "1000.0 GB"},
      {1'000'000'000'000, "1.0 TB"}, {3'852'516'352, "3.9 GB"}, {5'000'000'000, "5.0 GB"},
  };
  for (auto [bytes, text] : cases) EXPECT_EQ(velquin::size_text(bytes), text) << bytes;
}

TEST(DiskReserve, ATestBuildTakesOnlyAWholeNumberOfBytesFromItsVariable) {
  // A null text stands for a variable that is not set. Zero is a valid reserve. A sign, a unit, a
  // hex prefix or a number beyond 64 bits gives the built-in reserve rather than a part of the
  // text.
  const std::vector<std::pair<const char*, std::uint64_t>> cases = {
      {nullptr, velquin::DISK_RESERVE}, {"", velquin::DISK_RESERVE},      {"0", 0},
      {"67108864", 67'108'864},          {"-1", velquin::DISK_RESERVE},    {"12 MB", velquin::DISK_RESERVE},
      {"0x10", velquin::DISK_RESERVE},   {"99999999999999999999", velquin::DISK_RESERVE}};
  for (const auto& [text, expected] : cases) {
    text ? ::setenv("VELQUIN_TEST_DISK_RESERVE", text, 1) : ::unsetenv("VELQUIN_TEST_DISK_RESERVE");
    EXPECT_EQ(velquin::disk_reserve(), expected) << (text ? text : "(unset)");
  }
  ::unsetenv("VELQUIN_TEST_DISK_RESERVE");
}

TEST(SystemNames, FileNameAndExtensionNeverLeaveAFolder) {
  // A trailing slash or "." is passed over, so "/a/b/." is named "b". A path ending in ".." has no
  // name, since using it as one would lead out of the staging folder.
  const std::pair<const char*, std::optional<std::string>> names[] = {
      {"/a/b.h5", "b.h5"}, {"/a/b/", "b"}, {"/a/b/.", "b"}, {"/a/..", std::nullopt}, {"/", std::nullopt},
      {"..", std::nullopt}, {"x", "x"}, {"", std::nullopt},
  };
  for (auto [path, name] : names) EXPECT_EQ(velquin::system_file_name(path), name) << path;
  // A leading dot or a lower-case .tmp ending rules a name out. "tmp" alone has no extension and
  // passes, and so does ".TMP", because case counts.
  const std::pair<const char*, bool> stageable[] = {
      {"/d/x.TMP", true}, {"/d/x.tmp", false}, {"/d/.hidden", false}, {"/d/a.b.tmp", false},
      {"/d/README", true}, {"/d/tmp", true}, {"/d/.tmp", false}, {"/d/dir/", true},
  };
  for (auto [path, ok] : stageable) EXPECT_EQ(velquin::is_stageable_name(path), ok) << path;
}

TEST(MountInfo, LongestContainingMountWithEscapes) {
  // Spaces in a mount point are written as the octal escape \040 and have to be decoded before
  // paths are compared.
  const std::string text =
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "30 22 0:5 / /mnt/data\\040disk rw - ext4 /dev/sdb1 rw\n"
      "31 30 0:6 / /mnt/data\\040disk/inner rw - tmpfs tmpfs rw\n"
      "32 22 0:7 / /mnt/dat rw - tmpfs tmpfs rw\n";
  const auto points = velquin::platform::parse_mountinfo(text);
  ASSERT_EQ(points.size(), 4u);
  EXPECT_EQ(points[1], "/mnt/data disk");
  EXPECT_EQ(velquin::platform::longest_containing_mount("/mnt/data disk/inner/x", points), "/mnt/data disk/inner");
  EXPECT_EQ(velquin::platform::longest_containing_mount("/mnt/data disk/x", points), "/mnt/data disk");
  // "/mnt/dat" is a prefix of the text but not a folder above this path. Whole components are
  // compared, which leaves the root.
  EXPECT_EQ(velquin::platform::longest_containing_mount("/mnt/data", points), "/");
}

// What a scan gives, as (source, name, listed size) texts in a set: the walk's order is the file
// system's.
using ScanRow = std::tuple<std::string, std::string, std::optional<std::uint64_t>>;
// Native strings are used because comparing paths goes by components and would hide a doubled
// slash.
std::set<ScanRow> rows_of(const velquin::StagingList& list) {
  std::set<ScanRow> rows;
  for (std::size_t i = 0; i < list.size(); ++i)
    rows.insert({list[i].source.native(), list[i].name.native(), list.listed_size(i)});
  return rows;
}

TEST(SeedScan, EveryFileWithItsExactPathNameAndSize) {
  test_support::TempDir tmp;
  const fs::path day = tmp.path() / "day1";
  auto put = [](const fs::path& p, std::size_t size) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
  };
  put(day / "a.h5", 3);
  put(day / "sub" / "deep" / "b.raw", 70'000);
  // Left out of the expected rows, as are c.tmp, link.h5 and the empty folder. The .cache folder
  // below is walked all the same: a leading dot rules out files, not the folders above them.
  put(day / ".hidden", 1);
  put(day / "c.tmp", 1);
  put(day / "c.TMP", 4);
  put(day / ".cache" / "k.bin", 5);
  // A name that is not UTF-8 is kept byte for byte, and a name that is not valid text does not
  // count as hidden.
  put(day / "caf\xE9.txt", 6);
  put(day / ".\xFF", 7);
  fs::create_symlink(day / "a.h5", day / "link.h5");
  fs::create_directories(day / "empty");

  const std::string d = day.native();
  const std::set<ScanRow> expected = {
      {d + "/a.h5", "day1/a.h5", 3},           {d + "/sub/deep/b.raw", "day1/sub/deep/b.raw", 70'000},
      {d + "/c.TMP", "day1/c.TMP", 4},         {d + "/.cache/k.bin", "day1/.cache/k.bin", 5},
      {d + "/caf\xE9.txt", "day1/caf\xE9.txt", 6}, {d + "/.\xFF", "day1/.\xFF", 7},
  };
  // One folder spelt four ways. Trailing slashes leave no trace in the sources, and the names
  // begin with day1 in each case.
  for (const std::string& given : {d, d + "/", d + "//", d + "/."}) {
    const auto list = velquin::scan_seed_folder(given);
    std::set<ScanRow> rows = rows_of(list);
    if (given.ends_with("/.")) {
      // The folder's path is kept as given: the sources begin with it.
      std::set<ScanRow> shifted;
      // For a.h5 the source becomes the folder, then "/.", then "/a.h5"; the name stays day1/a.h5.
      for (auto [source, name, size] : expected) shifted.insert({d + "/." + source.substr(d.size()), name, size});
      EXPECT_EQ(rows, shifted) << given;
    } else {
      EXPECT_EQ(rows, expected) << given;
    }
    // The sum is 70,025 bytes, taken from the sizes that the scan listed.
    EXPECT_EQ(velquin::total_source_bytes(list), 3u + 70'000 + 4 + 5 + 6 + 7) << given;
  }
  // A folder that is not there gives an empty list.
  EXPECT_TRUE(velquin::scan_seed_folder(tmp.path() / "missing").empty());
}

// A tree that branches at every level, far deeper than the folders that keep their descriptor,
// walked with room for 40 descriptors: deep folders are opened again on the way back (up through
// "..", or down by name), and every file is found once.
TEST(SeedScan, ABranchingTreeDeeperThanTheKeptDescriptorsIsWalkedWhole) {
  test_support::TempDir tmp;
  const fs::path root = tmp.path() / "comb";
  std::set<std::string> expected;
  fs::path level = root;
  std::string inside = "comb";
  // Each of the 120 levels adds one file of its own and one two folders down a side branch, 240 in
  // all.
  for (int i = 0; i < 120; ++i) {
    fs::create_directories(level / "side" / "twig");
    std::ofstream(level / ("f" + std::to_string(i) + ".raw")) << i;
    std::ofstream(level / "side" / "twig" / "t.raw") << i;
    expected.insert(inside + "/f" + std::to_string(i) + ".raw");
    expected.insert(inside + "/side/twig/t.raw");
    level /= "next";
    inside += "/next";
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  // Only the soft limit is lowered; with the hard limit unchanged, the process may raise it again
  // afterwards.
  lowered.rlim_cur = std::min<rlim_t>(40, saved.rlim_cur);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto list = velquin::scan_seed_folder(root);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // No shortfall means that the scan reached every folder. A partial list would name the folder it
  // could not open.
  EXPECT_EQ(list.shortfall(), std::nullopt);
  std::set<std::string> names;
  // The insert fails for a name seen before. Comparing the sets alone would not notice a file
  // listed twice.
  for (const auto& e : list) EXPECT_TRUE(names.insert(e.name.native()).second) << e.name;
  EXPECT_EQ(names, expected);
}

TEST(StagingListTest, EntriesComeBackAsGivenWhateverTheirShape) {
  // The names stand in different relations to their sources: the last component, an unrelated
  // word, the whole path, bytes that are not text, and nothing at all. One source appears twice
  // under two names, and both entries are kept.
  const std::vector<velquin::StagingEntry> given = {
      {"/data/x.raw", "x.raw"},  {"/data/y.raw", "y.raw"},  {"rel/z", "z"},
      {"/data/x.raw", "other"},  {"/a", "/a"},              {"/b/\xFF\xFE", "\xFF\xFE"},
      {"/c/", ""},
  };
  velquin::StagingList list(given);
  ASSERT_EQ(list.size(), given.size());
  for (std::size_t i = 0; i < given.size(); ++i) {
    EXPECT_EQ(list[i], given[i]) << i;
    // Entries made by hand carry no size; only a scan lists one.
    EXPECT_FALSE(list.listed_size(i)) << i;
  }

  // Appending moves the other list's entries behind these, in their order, sizes and all.
  test_support::TempDir tmp;
  fs::create_directories(tmp.path() / "f");
  std::ofstream(tmp.path() / "f" / "one", std::ios::binary) << "12345";
  list.append(velquin::scan_seed_folder(tmp.path() / "f"));
  list.append(velquin::StagingList{{"/last", "last"}});
  ASSERT_EQ(list.size(), given.size() + 2);
  EXPECT_EQ(list[given.size()], (velquin::StagingEntry{tmp.path() / "f" / "one", "f/one"}));
  EXPECT_EQ(list.listed_size(given.size()), 5u);
  EXPECT_EQ(list[given.size() + 1], (velquin::StagingEntry{"/last", "last"}));
  std::size_t n = 0;
  // Walking the list must give the same entries, in the same order, as reading it by index.
  for (const auto& e : list) EXPECT_EQ(e, list[n++]);
  EXPECT_EQ(n, list.size());

  // A copy holds its own texts: it outlives the list it was made from.
  std::optional<velquin::StagingList> copy;
  {
    velquin::StagingList original = velquin::scan_seed_folder(tmp.path() / "f");
    // The original goes at the end of this block, so the checks below would read freed memory if
    // the copy shared its texts.
    copy = original;
  }
  ASSERT_EQ(copy->size(), 1u);
  EXPECT_EQ((*copy)[0], (velquin::StagingEntry{tmp.path() / "f" / "one", "f/one"}));
  EXPECT_EQ(copy->listed_size(0), 5u);
}

class Staging : public engine_test::EngineFixture {
 protected:
  // Makes the engine look ready without starting one: a child that the seam reports as running, a
  // finished handshake and a raw folder. The test must have its ScopedSeams in place first, or the
  // made-up child would be asked for its real state.
  void make_ready(const fs::path& staging) {
    seams.child = [](velquin::platform::ChildProcess&) { return velquin::platform::ChildProcess::State::running; };
    auto g = velquin::lock_app_state(*state);
    g->session_dirs = dirs;
    g->engine_child.emplace(99999999, -1);
    g->handshake_done = true;
    g->engine_raw_dir = staging;
  }
  void TearDown() override {
    // The made-up child is removed before the base fixture tears down.
    velquin::lock_app_state(*state)->engine_child.reset();
    EngineFixture::TearDown();
  }
  // The age decides how a file is staged: at the default of one hour it counts as settled and can
  // be linked, while one or two seconds make it fresh and it is copied.
  void write(const fs::path& p, const std::string& text, std::chrono::seconds age = 3600s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    ASSERT_TRUE(velquin::platform::set_modification_time(p, std::chrono::system_clock::now() - age));
  }
  // Waits until the worker has written its log line and nothing is pending. The log keeps that
  // line, so in a test that queues twice the second wait would rest on the pending count alone.
  bool drained() {
    return engine_test::eventually([&] {
      return engine_test::count_of(uploader_log(), "staging worker: ") > 0 &&
             velquin::lock_app_state(*state)->manual_pending == 0;
    });
  }
  // Belongs to the fixture, so it outlives the ScopedSeams inside each test. Changes made to it
  // during a test take effect at once.
  engine_test::FakeSeams seams;
};

TEST_F(Staging, SelectionRulesAndPlacement) {
  engine_test::ScopedSeams scoped(seams);
  make_ready(dirs.staging);
  const fs::path src = tmp.path() / "src";
  write(src / ".DS_Store", "h");
  write(src / "x.tmp", "t");
  write(src / "x.TMP", "kept");
  write(src / "settled.h5", "old data");
  write(src / "fresh.h5", "new data", 2s);
  write(src / "day1" / "a" / "x.h5", "deep");
  write(src / "day1" / ".hidden", "h");
  write(src / "day1" / ".cache" / "k.bin", "inside a hidden folder");
  write(src / "day1" / "b.tmp", "t");
  fs::create_symlink(src / "settled.h5", src / "link.h5");

  // Two names that the rules leave out and a path that does not exist: the answer is a success
  // with 0, and the batch counts do not move.
  auto none = velquin::copy_to_daemon(state, {(src / ".DS_Store").string(), (src / "x.tmp").string(),
                                              (tmp.path() / "missing").string()});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(velquin::lock_app_state(*state)->files_total, 0u);

  // Six files from five paths, because day1 holds two that count. A link given by itself is
  // accepted, unlike one found inside a scanned folder.
  auto n = velquin::copy_to_daemon(state, {(src / "x.TMP").string(), (src / "settled.h5").string(),
                                           (src / "fresh.h5").string(), (src / "day1").string(),
                                           (src / "link.h5").string()});
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 6u);
  ASSERT_TRUE(drained());
  std::set<std::string> staged;
  for (const auto& [p, size] : velquin::list_staged_files(dirs.staging))
    staged.insert(fs::relative(p, dirs.staging).string());
  const std::set<std::string> expected = {"x.TMP", "settled.h5", "fresh.h5", "day1/a/x.h5", "day1/.cache/k.bin",
                                          "link.h5"};
  EXPECT_EQ(staged, expected);
  // Two names for one file: the settled source was hard linked, which takes no further space for
  // its data.
  EXPECT_EQ(fs::directory_entry(dirs.staging / "settled.h5").hard_link_count(), 2u);
  EXPECT_TRUE(fs::equivalent(dirs.staging / "settled.h5", src / "settled.h5"));
  // The fresh file gets a copy of its own. Through a hard link, later writes to the source would
  // show up in staging too.
  EXPECT_FALSE(fs::equivalent(dirs.staging / "fresh.h5", src / "fresh.h5"));
  EXPECT_FALSE(fs::is_symlink(dirs.staging / "link.h5"));
  // The link was followed and its target copied. The staged file is neither a link nor a second
  // name for settled.h5, whose link count above stays at two.
  EXPECT_FALSE(fs::equivalent(dirs.staging / "link.h5", src / "settled.h5"));
  EXPECT_EQ(test_support::read_text(dirs.staging / "link.h5"), "old data");
  auto g = velquin::lock_app_state(*state);
  EXPECT_EQ(g->files_total, 6u);
  // The sizes of the six files, 54 bytes together; link.h5 counts with the 8 bytes of its target.
  EXPECT_EQ(g->bytes_total, 4u + 8 + 8 + 4 + 22 + 8);
  EXPECT_FALSE(g->staging_error);
}

TEST_F(Staging, TwoFilesOfOneNameAreBothKept) {
  engine_test::ScopedSeams scoped(seams);
  make_ready(dirs.staging);
  write(tmp.path() / "a" / "run.csv", "from a");
  // The first file is settled and becomes a hard link; this one is fresh and is copied. Written
  // over the name run.csv, the copy would go through the hard link into the first source.
  write(tmp.path() / "b" / "run.csv", "from b", 1s);
  auto n = velquin::copy_to_daemon(state, {(tmp.path() / "a" / "run.csv").string(),
                                           (tmp.path() / "b" / "run.csv").string()});
  ASSERT_TRUE(n);
  ASSERT_TRUE(drained());
  EXPECT_EQ(test_support::read_text(dirs.staging / "run.csv"), "from a");
  EXPECT_EQ(test_support::read_text(dirs.staging / "run (2).csv"), "from b");
  // The source behind a link stays untouched when a copy lands on the same name.
  EXPECT_EQ(test_support::read_text(tmp.path() / "a" / "run.csv"), "from a");
}

TEST_F(Staging, RefusalsBeforeAnythingIsQueued) {
  engine_test::ScopedSeams scoped(seams);
  // The path need not exist, since the refusal comes before the paths are looked at.
  auto no_engine = velquin::copy_to_daemon(state, {"/x"});
  ASSERT_FALSE(no_engine);
  EXPECT_EQ(velquin::mcp_error_json(no_engine.error()).dump(),
            R"({"kind":"BUSY","retryable":true,"message":"Upload service is not running."})");
  // There is still no engine, yet the answer is now about auto-sync, so that check comes first.
  // Unlike the missing engine, it is not marked as retryable.
  velquin::lock_app_state(*state)->auto_sync_running = true;
  EXPECT_EQ(velquin::mcp_error_json(velquin::copy_to_daemon(state, {"/x"}).error()).dump(),
            R"({"kind":"INTERNAL","retryable":false,"message":"Auto-sync is running; manual upload is disabled."})");
}

// A run whose staging thread cannot start leaves nothing raised: the refusal says why, the counts
// and the last batch are as before, and auto-sync and the next run are not held up.
TEST_F(Staging, AStagingThreadThatCannotStartUndoesItsRun) {
  engine_test::ScopedSeams scoped(seams);
  make_ready(dirs.staging);
  write(tmp.path() / "drop" / "a.raw", "aaaa");
  write(tmp.path() / "seed" / "b.raw", "bbbb");
  {
    auto g = velquin::lock_app_state(*state);
    // Values that differ from the defaults, so that a reset to zero can be told from a true return
    // to the earlier state.
    g->staging_error = "an earlier failure";
    g->files_total = 7;
    g->files_done = 7;
    g->bytes_total = 70;
    g->bytes_done = 70;
  }
  // Fails in the way std::thread does when the system gives it no thread, and the system's text
  // for this error ends up in the message.
  seams.thread_starter = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  const std::string refusal =
      R"({"kind":"INTERNAL","retryable":false,"message":"Could not start preparing the files for upload: Resource )"
      R"(temporarily unavailable. Nothing was queued; try again."})";
  // Both ways into staging are tried, as a drop and a seeding run raise different fields before
  // the thread starts.
  auto dropped = velquin::copy_to_daemon(state, {(tmp.path() / "drop" / "a.raw").string()});
  ASSERT_FALSE(dropped);
  EXPECT_EQ(velquin::mcp_error_json(dropped.error()).dump(), refusal);
  auto seeded = velquin::start_sync_with_seed(state, (tmp.path() / "seed").string());
  ASSERT_FALSE(seeded);
  EXPECT_EQ(velquin::mcp_error_json(seeded.error()).dump(), refusal);
  {
    auto g = velquin::lock_app_state(*state);
    EXPECT_EQ(g->manual_pending, 0u);
    EXPECT_FALSE(g->is_seeding);
    EXPECT_EQ(g->seed_total, 0u);
    EXPECT_FALSE(g->seed_folder);
    EXPECT_FALSE(g->staging_cancel);
    EXPECT_EQ(g->staging_error, "an earlier failure");
    // Compared as one tuple, so that the four counts are checked together against the batch set up
    // above.
    EXPECT_EQ(std::tuple(g->files_total, g->files_done, g->bytes_total, g->bytes_done),
              (std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>(7, 7, 70, 70)));
  }
  EXPECT_EQ(velquin::count_files_in(dirs.staging), 0u);

  // Once threads start again, so do runs.
  seams.thread_starter = nullptr;
  auto again = velquin::start_sync_with_seed(state, (tmp.path() / "seed").string());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->message, "Seeding 1 existing file(s)\u2026");
  // The run's thread reads the seams this test owns: it must be done before they go.
  EXPECT_TRUE(engine_test::eventually([&] { return velquin::lock_app_state(*state)->seed_staging_finished; }));
}

// Linux file names are bytes. Pages hand paths back in their page form; the files are staged under
// their exact bytes, the log stays readable text, and the engine's own lines reach the progress
// record as text. A folder whose name the engine's configuration cannot hold is refused by name.
TEST_F(Staging, NamesThatAreNotUtf8ComeThroughWhole) {
  engine_test::ScopedSeams scoped(seams);
  make_ready(dirs.staging);
  // 0xE9 followed by a dot is not valid UTF-8, which makes this a legal file name that is not
  // text.
  const std::string dropped = (tmp.path() / "src" / "caf\xE9.txt").string();
  const fs::path seed = tmp.path() / "seed";
  write(dropped, "dropped");
  write(seed / "r\xE9sum\xE9.h5", "seeded");
  const fs::path odd_folder = tmp.path() / "d\xE9p\xF4t";
  fs::create_directories(odd_folder);

  velquin::Dispatcher dispatcher(velquin::register_all_commands());
  // Work handed to the runner is done on the spot, so the answer is there when dispatch returns.
  // Coroutines are dropped, which means that a command needing one would never answer here.
  const velquin::CommandRunner inline_runner{[](std::function<void()> fn) { fn(); },
                                             [](boost::asio::awaitable<void>) {}};
  auto call = [&](const std::string& name, const fw::Json& args) {
    std::pair<bool, fw::Json> answer;
    // The responder writes into a local variable by reference. That holds only because the runner
    // above finishes before this function returns.
    fw::CommandCall c{name, args, {}, fw::Responder([&](bool ok, fw::Json v) { answer = {ok, std::move(v)}; })};
    EXPECT_TRUE(dispatcher.dispatch(nullptr, state, velquin::new_mcp_state(), c, inline_runner));
    return answer;
  };

  // Each byte that is not text is shown as U+FFFD, so the message itself is valid UTF-8.
  const std::string refused = "The folder " + (tmp.path() / "d\xEF\xBF\xBDp\xEF\xBF\xBDt").string() +
                              " cannot be synchronised: its name is not valid text, and the upload engine takes "
                              "text paths only. Rename the folder, or choose another one.";
  for (const char* command : {"start_sync", "start_sync_with_seed"}) {
    SCOPED_TRACE(command);
    auto answer = call(command, {{"folder", fw::path_for_page(odd_folder.string())}});
    EXPECT_FALSE(answer.first);
    EXPECT_EQ(answer.second["message"], refused);
  }
  // The refusal must come before auto-sync is marked as running, or the copy below would be turned
  // away.
  EXPECT_FALSE(velquin::lock_app_state(*state)->auto_sync_running);

  auto queued = call("copy_to_daemon", {{"paths", {fw::path_for_page(dropped)}}});
  ASSERT_TRUE(queued.first) << queued.second;
  EXPECT_EQ(queued.second, 1);
  ASSERT_TRUE(drained());
  EXPECT_EQ(test_support::read_text(dirs.staging / "caf\xE9.txt"), "dropped");
  // Clears the dropped file away, leaving staging to the seeding run.
  fs::remove(dirs.staging / "caf\xE9.txt");

  auto seeding = call("start_sync_with_seed", {{"folder", fw::path_for_page(seed.string())}});
  ASSERT_TRUE(seeding.first) << seeding.second;
  // The worker raises this count from its own thread; the staged file is read only after that.
  ASSERT_TRUE(engine_test::eventually([&] { return velquin::lock_app_state(*state)->seed_staged == 1; }));
  // Seeded files keep the name of their folder, while a file dropped by itself lands at the top of
  // staging.
  EXPECT_EQ(test_support::read_text(dirs.staging / "seed" / "r\xE9sum\xE9.h5"), "seeded");

  // The uploader log names the odd folders and stays text; the sync log shows it whole.
  EXPECT_TRUE(velquin::is_valid_utf8(uploader_log()));
  EXPECT_NE(velquin::get_sync_log().find("=== Uploader Log ("), std::string::npos);
  EXPECT_EQ(velquin::get_sync_log().find("uploader.log not readable"), std::string::npos);

  // The engine names the file it uploads by its bytes; the progress record shows it as text.
  std::ofstream(dirs.stdout_log, std::ios::app) << "received configuration\nhandling file: " << dirs.staging.string()
                                                 << "/seed/r\xE9sum\xE9.h5\n";
  auto progress = call("get_daemon_progress", fw::Json::object());
  ASSERT_TRUE(progress.first);
  EXPECT_EQ(progress.second["current_file"], dirs.staging.string() + "/seed/r\xEF\xBF\xBDsum\xEF\xBF\xBD.h5");
  // The JSON library throws when it has to write a string that is not valid UTF-8, so this would
  // fail if raw bytes had reached the record.
  EXPECT_NO_THROW((void)progress.second.dump());
}

// A folder whose sub-folder cannot be opened for want of descriptors: the drop and the seeding
// run are refused, naming that folder, rather than staged without its files; nothing is queued.
TEST_F(Staging, AFolderThatCannotBeListedWholeIsRefusedByName) {
  // The sanitizers' own checks of a dynamic type probe memory through a pipe, which the descriptor
  // limit lowered below refuses, and report what they could not check; the test build runs it.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers need descriptors that this test takes away";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizers need descriptors that this test takes away";
#endif
#endif
  engine_test::ScopedSeams scoped(seams);
  make_ready(dirs.staging);
  const fs::path tree = tmp.path() / "tree";
  write(tree / "top.raw", "top");
  write(tree / "sub" / "inner.raw", "inner");
  const std::string refusal = R"({"kind":"INTERNAL","retryable":false,"message":"Could not list every file to )"
                              R"(upload: )" + (tree / "sub").string() +
                              R"(: Too many open files. Nothing was queued; try again."})";
  // Room for exactly one more descriptor: the dropped folder opens, its sub-folder cannot.
  const auto lowest_free = [] {
    // POSIX gives out the lowest free number, so opening and closing a file tells which one comes
    // next.
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return static_cast<rlim_t>(fd);
  };
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  auto with_one_descriptor = [&](const std::function<std::optional<velquin::McpError>()>& call) {
    rlimit lowered = saved;
    // The limit is one above the highest number allowed. If 12 is the next free one, a limit of 13
    // lets it be opened and makes the following open fail; descriptors already open are not
    // affected.
    lowered.rlim_cur = lowest_free() + 1;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // The limit is put back right after the call, because the checks and the log reading need
    // descriptors too.
    auto refused = call();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    return refused;
  };
  auto dropped = with_one_descriptor([&]() -> std::optional<velquin::McpError> {
    // The error is handed out and checked later, under the normal limit.
    auto r = velquin::copy_to_daemon(state, {tree.string()});
    if (r) return std::nullopt;
    return r.error();
  });
  ASSERT_TRUE(dropped);
  EXPECT_EQ(velquin::mcp_error_json(*dropped).dump(), refusal);
  auto seeded = with_one_descriptor([&]() -> std::optional<velquin::McpError> {
    auto r = velquin::start_sync_with_seed(state, tree.string());
    if (r) return std::nullopt;
    return r.error();
  });
  ASSERT_TRUE(seeded);
  EXPECT_EQ(velquin::mcp_error_json(*seeded).dump(), refusal);

  // A staging folder whose files lie in a folder that cannot be opened is not taken for empty.
  write(dirs.staging / "run" / "waiting.raw", "w");
  std::uint64_t counted = 0;
  with_one_descriptor([&]() -> std::optional<velquin::McpError> {
    // The single descriptor goes to the staging folder itself, so "run" cannot be opened. The
    // count must still not be 0, which would say that nothing is waiting.
    counted = velquin::count_files_in(dirs.staging);
    return std::nullopt;
  });
  EXPECT_EQ(counted, 1u);
  EXPECT_EQ(velquin::count_files_in(dirs.staging), 1u);
  fs::remove_all(dirs.staging / "run");
  // Neither refused call may leave a flag or a count raised that would block the next one.
  auto g = velquin::lock_app_state(*state);
  EXPECT_EQ(g->manual_pending, 0u);
  EXPECT_FALSE(g->is_seeding);
  EXPECT_FALSE(g->auto_sync_running);
}

// Puts the staging folder on a tmpfs of its own, so that the free space is known whatever disk the
// tests run on. Mounting needs privileges; without them the tests are skipped.
class TmpfsStaging : public Staging {
 protected:
  void SetUp() override {
    Staging::SetUp();
    ::unsetenv("VELQUIN_TEST_DISK_RESERVE");  // the real reserve is what these tests are about
    mount_point = tmp.path() / "small";
    fs::create_directories(mount_point);
    // The reserve plus 1,000,000,000 bytes, which leaves about 1 GB usable while the volume is
    // empty.
    const std::string options = "size=" + std::to_string(velquin::DISK_RESERVE + 1'000'000'000ULL);
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, options.c_str()) != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    mounted = true;
    fs::create_directories(mount_point / "staging");
  }
  void TearDown() override {
    // TearDown runs after a skipped SetUp too, so the flag tells whether there is anything to
    // unmount. The lazy unmount works even while a file is still open, and it comes before the
    // temporary folder is removed.
    if (mounted) ::umount2(mount_point.c_str(), MNT_DETACH);
    Staging::TearDown();
  }
  fs::path mount_point;
  bool mounted = false;
};

TEST_F(TmpfsStaging, DiskCheckRefusesWithTheExactObject) {
  engine_test::ScopedSeams scoped(seams);
  const fs::path staging = mount_point / "staging";
  make_ready(staging);
  const fs::path big = tmp.path() / "big.raw";
  std::ofstream(big).close();
  // The disk check goes by the file's length, so 5 GB can be asked for without taking up the
  // blocks.
  fs::resize_file(big, 5'000'000'000ULL);  // sparse: its size is what counts
  auto refused = velquin::copy_to_daemon(state, {big.string()});
  ASSERT_FALSE(refused);
  // Computed from the live volume, since the file system rounds its size and takes some space for
  // itself.
  const auto usable = *velquin::free_space_for(staging) - velquin::DISK_RESERVE;
  EXPECT_EQ(
      velquin::mcp_error_json(refused.error()).dump(),
      nlohmann::ordered_json({{"kind", "QUOTA_EXCEEDED"},
                              {"retryable", false},
                              {"message",
                               "Not enough disk space to upload this selection: it needs 5.0 GB, but only " +
                                   velquin::size_text(usable) +
                                   " is usable on the volume holding the upload staging folder (" + staging.string() +
                                   "). That is this computer's own disk, not the disk your data is on \u2014 files are "
                                   "copied there before they are uploaded. It is also less than the free space your "
                                   "file browser shows: 2.1 GB is always kept clear for the system, and a sync already "
                                   "running may be holding more. Free up space there, or upload fewer files at a time."},
                              {"hint", "Free up space on this computer's disk, or upload fewer files at a time."}})
          .dump());
  // Confirms that the mount has the intended size, so the text compared above was not built on an
  // unexpected figure.
  EXPECT_EQ(velquin::size_text(usable), "1.0 GB");
  EXPECT_EQ(velquin::lock_app_state(*state)->manual_pending, 0u);

  // A settled file on the staging volume itself needs no space: it will be linked.
  const fs::path local = mount_point / "local.raw";
  std::ofstream(local).close();
  fs::resize_file(local, 5'000'000'000ULL);
  ASSERT_TRUE(velquin::platform::set_modification_time(local, std::chrono::system_clock::now() - 1h));
  // Same volume and an hour old, so the file will be linked and adds nothing to the need. With the
  // staging volume unknown, a link cannot be counted on and the full length is charged.
  EXPECT_EQ(velquin::selection_size(velquin::volume_root_of(staging), {{local, "local.raw"}}), 0u);
  EXPECT_EQ(velquin::selection_size(std::nullopt, {{local, "local.raw"}}), 5'000'000'000ULL);

  // During a seeding run the seeding worker's share of staging is held back.
  write(staging / "seeded.raw", std::string(1'000'000, 's'));
  velquin::lock_app_state(*state)->is_seeding = true;
  const fs::path small = tmp.path() / "small.raw";
  std::ofstream(small).close();
  fs::resize_file(small, 2'000'000);
  auto held = velquin::copy_to_daemon(state, {small.string()});
  ASSERT_FALSE(held);
  EXPECT_NE(held.error().message.find("it needs 2.0 MB, but only 1.0 MB is usable"), std::string::npos)
      << held.error().message;
  // The flag was raised by hand, with no seeding worker to lower it again.
  velquin::lock_app_state(*state)->is_seeding = false;
  fs::remove(staging / "seeded.raw");
}

}  // namespace
