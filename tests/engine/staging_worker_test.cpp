/*
 * Checks how files are staged for the upload engine: in limited batches, whole or not at all, and
 * with a clear account when a run fails, stalls or is cancelled. Some tests call the worker
 * directly on the test's own thread, with FakeSeams in place of the clock, the sleep and the
 * engine's process state. Others go through the commands with an engine running and wait for the
 * outcome with eventually. Results are read from the staging folder, the shared app state and the
 * uploader log. FakeSeams is declared before the ScopedSeams that installs it, so that it is
 * destroyed after it.
 */
#include "sync/staging_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <fstream>
#include <thread>

#include "commands/sync.hpp"
#include "engine_fixture.hpp"
#include "platform/files.hpp"
#include "sync/engine_gate.hpp"
#include "sync/log_readback.hpp"
#include "sync/supervisor.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine_test::count_of;
using engine_test::eventually;
using test_support::read_text;

namespace {

class Worker : public engine_test::EngineFixture {
 protected:
  // File i is filled with one letter, 'a' + i % 26, so f0 holds "aaa" and f27 holds "bbb" at the
  // default size. Neighbouring files differ, which exposes a mix-up when contents are compared.
  std::vector<velquin::StagingEntry> make_files(const std::string& folder, int count, size_t size = 3) {
    std::vector<velquin::StagingEntry> entries;
    const fs::path dir = tmp.path() / folder;
    fs::create_directories(dir);
    for (int i = 0; i < count; ++i) {
      const fs::path p = dir / ("f" + std::to_string(i) + ".raw");
      std::ofstream(p, std::ios::binary) << std::string(size, static_cast<char>('a' + i % 26));
      // The second member is the name below the staging folder. It keeps the source folder, so
      // f0.raw of "run" is staged as run/f0.raw.
      entries.push_back({p, fs::path(folder) / p.filename()});
    }
    return entries;
  }
  void manual_run(std::vector<velquin::StagingEntry> entries, velquin::StagingPlan plan) {
    // Set before the worker starts, because the worker counts it down, and before the move below
    // empties the vector.
    velquin::lock_app_state(*state)->manual_pending = entries.size();
    velquin::staging_worker(state, std::move(entries), dirs.staging, velquin::new_cancel_flag(), plan,
                            velquin::StagingMode::manual);
  }
  // Makes the engine look alive without starting one: the state holds a child with a made-up pid,
  // and the seam reports it as running.
  void present_engine(engine_test::FakeSeams& seams) {
    seams.child = [](velquin::platform::ChildProcess&) { return velquin::platform::ChildProcess::State::running; };
    velquin::lock_app_state(*state)->engine_child.emplace(99999999, -1);
  }
  // The stand-in pid of present_engine is dropped; a real engine is stopped by the fixture.
  void TearDown() override {
    {
      // The inner block releases the state before the base class tears down. The pid check leaves
      // an engine that a test really started for the fixture to stop.
      auto g = velquin::lock_app_state(*state);
      if (g->engine_child && g->engine_child->pid() == 99999999) g->engine_child.reset();
    }
    EngineFixture::TearDown();
  }
};

// The unit is the largest one that gives at least 1, with up to three decimals and no trailing
// zeros: 612250ms becomes 612.25s, not 612.250s, and 19500us becomes 19.5ms.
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
  // Index 9 is the tenth file. f0 to f8 are in staging by the time its copy fails, which gives the
  // nine in the log line below.
  entries[9].source = tmp.path() / "vanished.raw";
  manual_run(entries, velquin::default_staging_plan());
  EXPECT_EQ(velquin::count_files_in(dirs.staging), 0u);
  const std::string message = "Failed to copy " + (tmp.path() / "vanished.raw").string() + ": No such file or directory";
  const std::string log = uploader_log();
  EXPECT_NE(log.find("] staging worker: " + message + "\n"), std::string::npos);
  EXPECT_NE(log.find("] staging worker: removed 9 file(s) staged before the failure\n"), std::string::npos);
  auto g = velquin::lock_app_state(*state);
  EXPECT_EQ(g->staging_error, message);
  // Zero although most of the 100 files were not staged: a run that has ended must leave nothing
  // pending.
  EXPECT_EQ(g->manual_pending, 0u);
  // A failed copy must not leave its temporary file behind either.
  EXPECT_FALSE(fs::exists(dirs.staging / "run" / "f9.raw.tmp"));
}

TEST_F(Worker, ACancelledSeedingRunKeepsWhatItStaged) {
  engine_test::FakeSeams seams;
  present_engine(seams);
  engine_test::ScopedSeams scoped(seams);
  {
    auto g = velquin::lock_app_state(*state);
    g->is_seeding = true;
    // Preset to true so that the check at the end shows the worker resetting it, not merely
    // leaving it alone.
    g->seed_staging_finished = true;
  }
  auto flag = velquin::new_cancel_flag();
  int polls = 0;
  // No engine takes the files, so after the first batch the worker keeps sleeping. Raising the
  // flag at the second sleep cancels it while it waits between batches.
  seams.on_sleep = [&] {
    if (++polls == 2) flag->store(true);
  };
  auto plan = velquin::default_staging_plan();
  plan.byte_budget = 6;  // two files per batch, then waiting
  velquin::staging_worker(state, make_files("seed", 5), dirs.staging, flag, plan, velquin::StagingMode::seeding);
  EXPECT_NE(uploader_log().find("] staging worker: cancelled\n"), std::string::npos);
  // The budget of 6 bytes admits two files of 3 bytes. Cancelling leaves them in place for the
  // engine, unlike a failed copy, which removes what it had placed.
  EXPECT_EQ(velquin::count_files_in(dirs.staging), 2u);
  auto g = velquin::lock_app_state(*state);
  EXPECT_FALSE(g->is_seeding);
  EXPECT_FALSE(g->seed_staging_finished);
  EXPECT_EQ(g->seed_staged, 2u);
  // Cancelling is no failure, so no error may be shown for it.
  EXPECT_FALSE(g->staging_error);
}

// present_engine is not called, so the worker finds no engine once it has to wait. The first batch
// takes 512 of the 600 files, and 600 - 512 = 88 are the ones that the message says to drop again.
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
  // A missing engine is given 5 seconds before the run is abandoned, so that a short gap does not
  // end it.
  EXPECT_NE(uploader_log().find("; engine missing for at least 5s, stdout silent since then\n"), std::string::npos);
}

// The time allowed without progress grows with the bytes in staging: 20000000 bytes at 1048576 B/s
// take 19.073s, and with ten minutes on top the window is 619.073s.
TEST_F(Worker, StallWindowFromStagedBytesWithAnInjectedClock) {
  engine_test::FakeSeams seams;
  present_engine(seams);
  engine_test::ScopedSeams scoped(seams);
  const fs::path waiting = dirs.staging / "waiting.raw";
  std::ofstream(waiting).close();
  // Gives the file its size without writing 20 MB of data; the size is what counts here.
  fs::resize_file(waiting, 20'000'000);
  const velquin::Instant start = seams.now();
  auto plan = velquin::default_staging_plan();
  plan.byte_budget = 20'000'000;  // nothing more fits until the staged file leaves
  manual_run(make_files("run", 1), plan);
  const auto waited = seams.now() - start;
  // Not before the window has passed, and at most half a second after it. The log shows 619.5s,
  // the first multiple of 0.5s beyond 619.073s.
  EXPECT_GT(waited, 619073ms);
  EXPECT_LE(waited, 619073ms + 500ms);
  const std::string log = uploader_log();
  EXPECT_NE(log.find("staging worker: giving up with 1 file(s) / 20000000 bytes in staging, 619.5s since the last "
                     "file left it (window 619.073s, rate 1048576 B/s assumed); window expired with the engine "
                     "present, or missing for less than the grace, stdout silent since then\n"),
            std::string::npos)
      << log;
  // 619.5 seconds are a little over ten minutes and are rounded up to 11. The count of files
  // handed over is 0 because waiting.raw was there before this run.
  EXPECT_EQ(velquin::lock_app_state(*state)->staging_error,
            "Upload stalled: nothing has been uploaded for 11 minutes. 0 file(s) have already been handed to the "
            "upload service and are kept for it \u2014 dropping the same selection again would upload those twice. 1 "
            "file(s) never reached it; only those need dropping again. Check your network connection and the Tessara "
            "destination.");
  // Giving up must not delete what the engine may still upload.
  EXPECT_TRUE(fs::exists(waiting));
}

TEST_F(Worker, BatchesFollowTheEngineTakingFiles) {
  // A failed ASSERT inside the helper returns from the helper alone. This wrapper ends the test as
  // well, instead of letting it go on without an engine.
  ASSERT_NO_FATAL_FAILURE(start_held_engine());
  auto entries = make_files("batch", 600, 100);
  auto n = velquin::copy_to_daemon(state, {(tmp.path() / "batch").string()});
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 600u);
  // The command answers with the total of 600 while staging goes on in the background. With the
  // engine held, the count comes to rest at 600 - 512 = 88.
  ASSERT_TRUE(eventually([&] { return velquin::lock_app_state(*state)->manual_pending == 88; }));
  EXPECT_EQ(velquin::count_files_in(dirs.staging), 512u);

  // The engine takes no files while this one exists. Removing it empties staging and so makes room
  // for the remaining 88.
  fs::remove(hold);
  // Both conditions are needed: pending reaches zero when the last file is staged, which is before
  // the engine has taken it.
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
  // The last read usually comes up short and sets the stream's fail state, so gcount decides
  // whether there are still bytes to check. A file that cannot be opened yields none and fails the
  // size comparison unless size is 0.
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    const auto n = static_cast<std::size_t>(in.gcount());
    // The view ends at n, since the rest of the block still holds bytes from the read before.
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
    // Makes sure that the round really takes the path it is named after, linked or copied.
    ASSERT_EQ(velquin::is_settled_file(source), settled);
    const std::string others = "another run's bytes, still being written";
    std::ofstream(staging / "big.bin.tmp", std::ios::binary) << others;

    const auto placed = velquin::place_staged_file({source, "big.bin"}, staging);
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, fs::path("big.bin"));
    EXPECT_EQ(read_text(staging / "big.bin"), "this run's bytes");
    // Had this run opened the same temporary name, the other run's unfinished bytes would be gone
    // or replaced.
    EXPECT_EQ(read_text(staging / "big.bin.tmp"), others);
    // A hard link shares its bytes with the source, so writing through the staged name would have
    // altered the user's own file.
    EXPECT_EQ(read_text(source), "this run's bytes");
  }
}

// Two drops at once, each of a large file named big.bin: each file is written under a temporary
// name of its own and staged whole under a name of its own, and the engine uploads both.
TEST_F(Worker, TwoDropsOfLargeFilesWithOneNameAtOnceStageBothWhole) {
  // With the engine held, both files stay in staging long enough to be inspected.
  ASSERT_NO_FATAL_FAILURE(start_held_engine());

  // Written just now, so both are copied rather than linked: the copies run side by side.
  constexpr std::size_t size = 96u << 20;
  const std::pair<std::string, char> drops[] = {{"a", 'A'}, {"b", 'B'}};
  for (const auto& [folder, fill] : drops) {
    fs::create_directories(tmp.path() / folder);
    std::ofstream(tmp.path() / folder / "big.bin", std::ios::binary) << std::string(size, fill);
  }
  std::vector<std::thread> callers;
  // Sized before the threads start, so each one writes to an element of its own and the vector
  // does not move underneath them.
  std::vector<std::expected<std::uint64_t, velquin::McpError>> answers(2);
  for (int i = 0; i < 2; ++i)
    callers.emplace_back([&, i] {
      answers[i] = velquin::copy_to_daemon(state, {(tmp.path() / drops[i].first / "big.bin").string()});
    });
  // The answers may be read only after this, when both threads have finished writing them.
  for (auto& t : callers) t.join();
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, 1u);
  }
  // Also stops at an error, so that a failed run is reported by the check below and not by a
  // timeout after two minutes.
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
  // A space sorts before a dot, so "big (2).bin" comes first. Comparing the whole list also shows
  // that no temporary file is left.
  ASSERT_EQ(names, (std::vector<std::string>{"big (2).bin", "big.bin"}));
  // Which drop gets the plain name depends on timing, so it is found out here. The two checks
  // after it then demand that each file holds one letter throughout and that the two letters
  // differ.
  const bool a_first = holds_only(dirs.staging / "big.bin", size, 'A');
  EXPECT_TRUE(holds_only(dirs.staging / "big.bin", size, a_first ? 'A' : 'B'));
  EXPECT_TRUE(holds_only(dirs.staging / "big (2).bin", size, a_first ? 'B' : 'A'));

  fs::remove(hold);
  ASSERT_TRUE(eventually([&] { return velquin::count_files_in(dirs.staging) == 0; }, std::chrono::seconds(120)));
  EXPECT_TRUE(holds_only(copies / "big.bin", size, a_first ? 'A' : 'B'));
  EXPECT_TRUE(holds_only(copies / "big (2).bin", size, a_first ? 'B' : 'A'));
}

TEST_F(Worker, SeedingEndToEnd) {
  const fs::path copies = tmp.path() / "uploaded";
  ::setenv("VELQUIN_SYNC_SETTLE_MS", "0", 1);
  ::setenv("VELQUIN_SYNC_COPY_TO", copies.c_str(), 1);
  velquin::lock_app_state(*state)->license_path = "lic";
  // Nothing else in this test drives the supervisor, so each poll runs it once before looking at
  // the state. Restarts and the switch to live sync move forward only through these calls.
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
  // A second request during seeding is answered as a success with its own message and does not
  // start another run.
  EXPECT_EQ(velquin::start_sync_with_seed(state, folder.string())->message, "Already seeding");
  // auto_sync_running alone is not enough: handshake_done shows that the engine behind the live
  // sync has answered too.
  ASSERT_TRUE(step_until([](velquin::AppStateRecord& s) { return s.auto_sync_running && s.handshake_done; }, 120));
  for (const auto& e : entries) EXPECT_EQ(read_text(copies / e.name), read_text(e.source)) << e.name;
  {
    auto g = velquin::lock_app_state(*state);
    EXPECT_FALSE(g->is_seeding);
    // The seeding figures are reset once the switch is done, so this is 0 and not 40.
    EXPECT_EQ(g->seed_total, 0u);
    EXPECT_EQ(g->engine_config_path, dirs.config / "auto.conf");
  }
  const std::string log = uploader_log();
  EXPECT_NE(log.find("] start_sync_with_seed: 40 file(s) to stage from " + folder.string() + "\n"), std::string::npos);
  EXPECT_NE(log.find("] seeding\u2192autosync: all staged files processed; starting live auto-sync\n"), std::string::npos);
  EXPECT_NE(log.find("] seeding\u2192autosync: transition complete\n"), std::string::npos);

  // A file written afterwards is uploaded by live auto-sync; the folder keeps its files.
  std::ofstream(folder / "later.raw") << "written after the switch";
  // Live sync names files relative to the watched folder, so this arrives as later.raw, whereas
  // the seeded files arrived under seeded/. No supervisor step is needed for it.
  ASSERT_TRUE(eventually([&] { return read_text(copies / "later.raw") == "written after the switch"; }));
  EXPECT_TRUE(fs::exists(folder / "f0.raw"));

  // An empty folder goes straight to auto-sync.
  ASSERT_TRUE(velquin::stop_sync(*state));
  // Stopping the sync must end with an engine that is ready again before the next start is asked
  // for.
  ASSERT_TRUE(step_until([](velquin::AppStateRecord& s) { return s.handshake_done; }));
  // The folder is not literally empty: a .git folder and a .tmp file are in it, and neither may
  // count as an existing file to seed.
  fs::create_directories(tmp.path() / "empty" / ".git");
  std::ofstream(tmp.path() / "empty" / "x.tmp") << "t";
  auto direct = velquin::start_sync_with_seed(state, (tmp.path() / "empty").string());
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(direct->message, "Auto-sync started (no existing files found)");
  // Already true when the call returns, since there is no seeding phase to wait for.
  EXPECT_TRUE(velquin::lock_app_state(*state)->auto_sync_running);
  EXPECT_NE(uploader_log().find("] start_sync_with_seed: no files found, starting auto-sync directly\n"),
            std::string::npos);
}

}  // namespace
