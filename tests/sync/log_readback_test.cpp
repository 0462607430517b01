/*
 * Covers what is learned from the engine's logs and the upload samples: a bounded tail of a log, a
 * known error, the file in hand, a status note and a rate. The log tests write bytes to a file and
 * read them back from an offset, which keeps an earlier engine's lines out of the answer. Time
 * limits are checked on both sides of their edge, against the seams' clock or an instant passed
 * in.
 */
#include "sync/log_readback.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "engine_fixture.hpp"
#include "tests/support/unsafe_files.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void write_bytes(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(ReadLogTail, OffsetsBoundAndDecoding) {
  test_support::TempDir tmp;
  const fs::path log = tmp.path() / "engine.stdout.log";
  // A missing log gives no value, which callers can tell from the empty text of a log shorter than
  // the offset.
  EXPECT_FALSE(velquin::read_log_tail(log, 0));
  write_bytes(log, "old received configuration\nnew\xff line\n");
  // The first line is 27 bytes with its newline, so reading starts at "new". The byte 0xFF is not
  // valid UTF-8 and becomes the three bytes of U+FFFD.
  EXPECT_EQ(velquin::read_log_tail(log, 27), "new\xef\xbf\xbd line\n");
  EXPECT_EQ(velquin::read_log_tail(log, 1000), "");  // shorter than the offset: empty, not none

  // 23 + 70,000 bytes make 70,023. The last 65,536 begin at byte 4,487, well past the marker on
  // the first line.
  std::string big = "received configuration\n" + std::string(70000, 'x');
  write_bytes(log, big);
  auto tail = velquin::read_log_tail(log, 0);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), 65536u);
  EXPECT_EQ(tail->find("received"), std::string::npos);
}

// The supervisor reads the engine's log under the application lock: whatever stands in its place
// gives nothing at once, and never more than the tail's bound is read.
TEST(ReadLogTail, WhatIsNoRegularFileGivesNothingAndTheReadStaysBounded) {
  using test_support::UnsafeFile;
  for (const auto& c : test_support::unsafe_files()) {
    test_support::TempDir tmp;
    const fs::path log = tmp.path() / "engine.stdout.log";
    test_support::plant_unsafe_file(log, c.kind);
    const auto tail = velquin::read_log_tail(log, 0);
    if (c.kind == UnsafeFile::oversized) {
      ASSERT_TRUE(tail) << c.name;
      EXPECT_EQ(tail->size(), velquin::log_tail_limit) << c.name;
    } else {
      EXPECT_FALSE(tail) << c.name;
    }
  }
}

class LogReadback : public engine_test::EngineFixture {
 protected:
  velquin::AppStateRecord record() {
    velquin::AppStateRecord r;
    r.session_dirs = dirs;
    return r;
  }
};

TEST_F(LogReadback, ErrorMarkersByTableOrderFromTheSpawnOffset) {
  auto r = record();
  write_bytes(dirs.stderr_log, "earlier SessionTakenOver\n");
  r.stderr_offset = fs::file_size(dirs.stderr_log);
  EXPECT_FALSE(velquin::engine_error_from_log(r));
  // "failed to fetch credentials" comes first in the log, yet the answer is the one for
  // QuotaExceeded: the order of the table decides, not that of the lines. SessionTakenOver lies
  // before the offset and is not seen.
  std::ofstream(dirs.stderr_log, std::ios::app) << "x failed to fetch credentials\nthen QuotaExceeded\n";
  EXPECT_EQ(velquin::engine_error_from_log(r),
            "Velquin Tessara refused the connection because a service limit was reached. Uploaded files will not "
            "appear in Tessara. This often follows repeated reconnections and may clear on its own; if it does not, "
            "contact support.");
  r.session_dirs.reset();
  EXPECT_FALSE(velquin::engine_error_from_log(r));
}

TEST_F(LogReadback, CurrentFileIsTheLastMarker) {
  auto r = record();
  struct Case {
    std::string log;
    std::optional<std::string> file;
  } cases[] = {
      {"handling file: a.raw\nhandling file: b.raw\r\n", "b.raw"},
      {"handling file: a.raw\nhandling file:    \n", std::nullopt},
      {"handling file: \xe2\x80\x83 spaced name.h5 \n", "spaced name.h5"},
      {"nothing yet\n", std::nullopt},
  };
  // An empty name after the last marker gives no file instead of falling back to a.raw. The third
  // case begins with an em space, which is trimmed like a plain one.
  for (const auto& c : cases) {
    write_bytes(dirs.stdout_log, c.log);
    EXPECT_EQ(velquin::current_file_and_rate(r, false).current_file, c.file) << c.log;
    EXPECT_FALSE(velquin::current_file_and_rate(r, true).current_file);
  }
}

TEST_F(LogReadback, StatusNoteAtItsTimeLimit) {
  engine_test::FakeSeams seams;
  engine_test::ScopedSeams scoped(seams);
  auto r = record();
  EXPECT_FALSE(velquin::engine_status_text(r, true));
  EXPECT_EQ(velquin::engine_status_text(r, false), "Upload service is not running.");
  const std::string connecting = "Connecting to Velquin Tessara\u2026";
  const std::string not_connected =
      "The upload engine has not connected to Velquin Tessara. Check the network connection and the license file, "
      "then re-validate.";
  // Ninety seconds exactly still counts as connecting; one nanosecond more does not. Adding 0ns
  // gives every pair the same type, which the braced list needs.
  for (auto [age, text] : {std::pair{89s + 0ns, connecting}, std::pair{90s + 0ns, connecting},
                           std::pair{90s + 1ns, not_connected}, std::pair{90s + 500ms + 0ns, not_connected}}) {
    r.engine_spawned_at = seams.now() - std::chrono::duration_cast<velquin::Clock::duration>(age);
    EXPECT_EQ(velquin::engine_status_text(r, false), text);
  }
}

TEST(UploadRate, FromKnownSamples) {
  const velquin::Instant now = velquin::Clock::now();
  velquin::IoSampleWindow ten;
  // Ages run from 9.5 s down to 0.5 s. Ten million bytes over the oldest age, 9.5 s, give
  // 1,052,631.57, cut to a whole number.
  for (int i = 0; i < 10; ++i) ten.push_back({now - 9500ms + std::chrono::seconds(i), 1'000'000});
  EXPECT_EQ(velquin::upload_rate(ten, now), 1'052'631u);

  // The bytes here are 1.9 s old and give no rate, although an empty sample is 3 s old.
  velquin::IoSampleWindow young = {{now - 3s, 0}, {now - 1900ms, 5'000}};
  EXPECT_FALSE(velquin::upload_rate(young, now));
  // One nanosecond past 15 s is too old to count, while exactly 15 s still does: 15,000 bytes over
  // 15 s give 1,000.
  velquin::IoSampleWindow old = {{now - 15s - 1ns, 9'000}, {now - 2s, 0}};
  EXPECT_FALSE(velquin::upload_rate(old, now));
  velquin::IoSampleWindow edge = {{now - 15s, 15'000}};
  EXPECT_EQ(velquin::upload_rate(edge, now), 1000u);

  velquin::prune_io_samples(old, now);
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].at, now - 2s);
}

}  // namespace
