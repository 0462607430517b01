/*
 * Checks how agent tool calls are redacted, turned into JSON lines and written to an audit log
 * that rotates by size. The first two tests compare plain strings; the fixture tests write into a
 * temporary folder and read the files back. build_audit_record describes a call and
 * append_audit_record writes its line, moving a full log aside first, while record_tool_activity
 * also updates the call count and the recent list in the shared state. Log failures are told on
 * stderr, so tests that expect one capture it around the call.
 */
#include "mcp/records/audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace velquin::mcp {
namespace {

using nlohmann::json;
using test_support::TempDir;

// A newline at the end gives no extra entry: "a\nb\n" yields two lines and empty text none. A last
// line without a newline still counts.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Key names match in their exact letter case, so Path is redacted while path is kept. A kept value
// stays whole, even an object under project_id. Text is counted in characters, not bytes: the note
// takes six bytes in UTF-8 and is reported as 5 chars. For method the value counts too, so a space
// in front is enough to have it redacted.
TEST(Redaction, KeepsAllowListedValuesAndDescribesTheRest) {
  struct Case {
    json arguments;
    std::string redacted;
  };
  const Case cases[] = {
      {nullptr, R"("<redacted: arguments were not an object>")"},
      {json::array(), R"("<redacted: arguments were not an object>")"},
      {json::object(), "{}"},
      {json{{"path", "/a"}, {"note", "h\xC3\xA9llo"}}, R"({"note":"<redacted: 5 chars>","path":"/a"})"},
      {json{{"Path", "/a"}, {"JOB_ID", 3}}, R"({"JOB_ID":"<redacted: number>","Path":"<redacted: 2 chars>"})"},
      {json{{"paths", {"a", "b"}}, {"query", {{"a", 1}, {"b", 2}, {"c", 3}}}, {"list", json::array()}, {"e", ""}},
       R"({"e":"<redacted: 0 chars>","list":"<redacted: 0 items>","paths":["a","b"],"query":"<redacted: 3 keys>"})"},
      {json{{"b", true}, {"a", nullptr}, {"project_id", {{"x", 1}}}},
       R"({"a":"<redacted: null>","b":"<redacted: bool>","project_id":{"x":1}})"},
      // A method that the passthrough takes stays readable, in the letter case the agent gave it.
      {json{{"method", "GET"}, {"path", "/share-links"}}, R"({"method":"GET","path":"/share-links"})"},
      {json{{"method", "delete"}}, R"({"method":"delete"})"},
      {json{{"method", "Patch"}}, R"({"method":"Patch"})"},
      {json{{"method", "GETS"}}, R"({"method":"<redacted: 4 chars>"})"},
      {json{{"method", " GET"}}, R"({"method":"<redacted: 4 chars>"})"},
      {json{{"method", "secret-token"}}, R"({"method":"<redacted: 12 chars>"})"},
      {json{{"method", 3}}, R"({"method":"<redacted: number>"})"},
      {json{{"method", {"GET"}}}, R"({"method":"<redacted: 1 items>"})"},
      {json{{"Method", "GET"}}, R"({"Method":"<redacted: 3 chars>"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_arguments(c.arguments).dump(), c.redacted) << c.arguments.dump();
}

TEST(AuditLine, FieldsInOrderWithoutEmptyOptionals) {
  AuditRecord record = build_audit_record("local_get_uploader_status", ToolClass::read, AuditDecision::auto_approved,
                                          nullptr);
  record.duration_ms = 412;
  EXPECT_TRUE(std::regex_match(record.ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << record.ts;
  // Comparing the whole text fixes the order of the fields and shows that session and
  // upstream_status are left out while unset. The timestamp is taken from the record, as the clock
  // can't be known in advance.
  EXPECT_EQ(audit_line(record), R"({"ts":")" + record.ts +
                                    R"(","tool":"local_get_uploader_status","class":"read","decision":"auto_approved",)"
                                    R"("args":"<redacted: arguments were not an object>","duration_ms":412})");
  record.session = "s";
  record.upstream_status = 200;
  EXPECT_NE(audit_line(record).find(R"("decision":"auto_approved","session":"s","args")"), std::string::npos);
  EXPECT_NE(audit_line(record).find(R"("upstream_status":200,"duration_ms":412})"), std::string::npos);
}

class AuditLog : public ::testing::Test {
 protected:
  std::filesystem::path log() const { return dir_.path() / "mcp" / "audit.jsonl"; }
  std::filesystem::path generation(int n) const { return rotated_audit_name(dir_.path(), n); }
  // Opening truncates, so filling a path again replaces its content. The temporary stream closes
  // at the end of the statement, so the bytes are in the file before a caller looks at its size.
  // No newline is written, so a record appended later shares the line of x characters.
  void fill(const std::filesystem::path& file, std::size_t bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << std::string(bytes, 'x');
  }
  AuditRecord record(const std::string& tool = "t") {
    return build_audit_record(tool, ToolClass::read, AuditDecision::auto_approved, nullptr);
  }
  TempDir dir_;
};

// The size is tested before the line is added, without counting that line in. One byte under the
// limit the line still goes to the old file, which ends up over the limit; at the limit the file
// is moved first.
TEST_F(AuditLog, RotatesAtTheLimitNotAByteBefore) {
  fill(log(), kAuditRotationSize - 1);
  append_audit_record(dir_.path(), record());
  // The last + 1 is the newline after the record. A record built here has a line of the same
  // length as the one written, because the timestamp has a fixed width.
  EXPECT_EQ(std::filesystem::file_size(log()), kAuditRotationSize - 1 + audit_line(record()).size() + 1);
  EXPECT_FALSE(std::filesystem::exists(generation(1)));

  fill(log(), kAuditRotationSize);
  append_audit_record(dir_.path(), record("second"));
  EXPECT_EQ(std::filesystem::file_size(generation(1)), kAuditRotationSize);
  EXPECT_EQ(lines_of(test_support::read_text(log())).size(), 1u);
  EXPECT_NE(test_support::read_text(log()).find(R"("tool":"second")"), std::string::npos);
}

TEST_F(AuditLog, KeepsThreeOlderGenerations) {
  // The sizes serve as name tags: generation n holds n bytes. After the rotation the 1-byte file
  // is generation 2, the 2-byte file is generation 3, and the 3-byte file is gone.
  for (int n = 1; n <= 3; ++n) fill(generation(n), n);
  fill(log(), kAuditRotationSize);
  append_audit_record(dir_.path(), record());
  EXPECT_EQ(std::filesystem::file_size(generation(1)), kAuditRotationSize);
  EXPECT_EQ(std::filesystem::file_size(generation(2)), 1u);
  EXPECT_EQ(std::filesystem::file_size(generation(3)), 2u);  // the oldest went
  EXPECT_FALSE(std::filesystem::exists(rotated_audit_name(dir_.path(), 4)));
}

// A failure at the oldest generation must leave the newer ones where they are. If 1 were moved
// onto 2 before 3 was dealt with, the 2-byte file would be lost.
TEST_F(AuditLog, ARotationThatFailsPartWayLosesNoGeneration) {
  fill(generation(1), 1);
  fill(generation(2), 2);
  // The nested path makes generation 3 a folder with a file in it, which a plain remove or a
  // rename of a file onto it can't replace.
  fill(generation(3) / "blocker", 3);  // generation 3 cannot be removed or replaced
  fill(log(), kAuditRotationSize);
  for (int attempt = 0; attempt < 3; ++attempt) {
    ::testing::internal::CaptureStderr();
    append_audit_record(dir_.path(), record());
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("agent audit: could not rotate the log: ")) << err;
    EXPECT_EQ(std::filesystem::file_size(generation(1)), 1u);
    EXPECT_EQ(std::filesystem::file_size(generation(2)), 2u);
  }
  // The filler has no newline, so the first record ends the line of x characters; with the two
  // later records that makes 3.
  EXPECT_EQ(lines_of(test_support::read_text(log())).size(), 3u);  // each line went to the full file
}

TEST_F(AuditLog, ConcurrentRecordingsLeaveWholeLines) {
  auto state = new_mcp_state();
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&, i] {
      // The path is allow-listed, so its 2,000 characters stay in the line and make it long enough
      // for mixed-up writes to show.
      record_tool_activity(*state, dir_.path(), "tool_" + std::to_string(i), ToolClass::read,
                           AuditDecision::auto_approved, json{{"path", std::string(2000, 'p')}}, i);
    });
  }
  for (auto& t : threads) t.join();
  const auto lines = lines_of(test_support::read_text(log()));
  ASSERT_EQ(lines.size(), 50u);
  std::set<std::string> tools;
  for (const auto& line : lines) {
    const auto parsed = json::parse(line);  // a torn line would not parse
    tools.insert(parsed["tool"].get<std::string>());
  }
  EXPECT_EQ(tools.size(), 50u);
  auto guard = lock_agent_state(*state);
  EXPECT_EQ(guard->status.calls_today, 50u);
  EXPECT_EQ(guard->status.recent.size(), 20u);
}

TEST_F(AuditLog, ALogMovedOrDeletedMeanwhileIsStartedAnewAtItsPath) {
  append_audit_record(dir_.path(), record("first"));
  const auto moved = dir_.path() / "moved.jsonl";
  std::filesystem::rename(log(), moved);
  append_audit_record(dir_.path(), record("second"));
  // A renamed file can still be written through a handle opened earlier; a writer that kept using
  // one would have put the second line here.
  EXPECT_EQ(lines_of(test_support::read_text(moved)).size(), 1u);
  ASSERT_EQ(lines_of(test_support::read_text(log())).size(), 1u);
  EXPECT_NE(test_support::read_text(log()).find(R"("tool":"second")"), std::string::npos);

  std::filesystem::remove(log());
  append_audit_record(dir_.path(), record("third"));
  ASSERT_EQ(lines_of(test_support::read_text(log())).size(), 1u);
  EXPECT_NE(test_support::read_text(log()).find(R"("tool":"third")"), std::string::npos);

  // The whole folder gone: it is made again.
  std::filesystem::remove_all(dir_.path() / "mcp");
  append_audit_record(dir_.path(), record("fourth"));
  EXPECT_NE(test_support::read_text(log()).find(R"("tool":"fourth")"), std::string::npos);

  // Another folder, then back: each line goes to the log of its own folder.
  TempDir other;
  append_audit_record(other.path(), record("elsewhere"));
  append_audit_record(dir_.path(), record("fifth"));
  EXPECT_EQ(lines_of(test_support::read_text(other.path() / "mcp" / "audit.jsonl")).size(), 1u);
  // These are the fourth and fifth lines; the earlier ones went with the deleted folder.
  EXPECT_EQ(lines_of(test_support::read_text(log())).size(), 2u);
}

TEST_F(AuditLog, ConcurrentRecordingsAcrossRotationsLoseNoLineAndRotateEachFileOnce) {
  // 16 writers, 1,200 lines of about 140 bytes: three rotations at 48 KiB, so every line is still
  // in one of the four files.
  constexpr std::uint64_t limit = 48 * 1024;
  // The total must stay under four times the limit, 196,608 bytes, or a fourth rotation would drop
  // the oldest lines. For 1,200 lines that allows about 163 bytes each, so redo this sum before
  // changing a count, the limit or the line format.
  constexpr int writers = 16, each = 75;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < each; ++i) append_audit_record(dir_.path(), record(std::to_string(w) + "_" + std::to_string(i)), limit);
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> tools;
  std::size_t lines = 0;
  for (const auto& file : {log(), generation(1), generation(2), generation(3)}) {
    for (const auto& line : lines_of(test_support::read_text(file))) {
      tools.insert(json::parse(line)["tool"].get<std::string>());  // a torn line would not parse
      ++lines;
    }
    // A rotated file was full when it was moved; one moved twice would be a small one.
    if (file != log()) EXPECT_GE(std::filesystem::file_size(file), limit) << file;
  }
  // Both checks are needed: with one line lost and another written twice, the count would still be
  // 1,200 but the set would hold 1,199 names.
  EXPECT_EQ(lines, static_cast<std::size_t>(writers * each));
  EXPECT_EQ(tools.size(), static_cast<std::size_t>(writers * each));
  // Leaves room for one line of up to 200 bytes from each of the 16 writers beyond the limit:
  // 49,152 + 3,200 = 52,352 bytes.
  EXPECT_LT(std::filesystem::file_size(log()), limit + writers * 200);
}

TEST_F(AuditLog, ALinkOrAFifoAtItsPathIsNeitherWrittenThroughNorWaitedFor) {
  std::filesystem::create_directories(log().parent_path());
  const auto elsewhere = dir_.path() / "elsewhere.txt";
  std::ofstream(elsewhere) << "kept\n";
  struct Case {
    const char* what;
    std::function<void()> make;
    bool with_reader;
  };
  const Case cases[] = {
      {"link to a file", [&] { std::filesystem::create_symlink(elsewhere, log()); }, false},
      {"dangling link", [&] { std::filesystem::create_symlink(dir_.path() / "nowhere", log()); }, false},
      {"FIFO, nobody reading", [&] { ASSERT_EQ(::mkfifo(log().c_str(), 0600), 0); }, false},
      {"FIFO with a reader", [&] { ASSERT_EQ(::mkfifo(log().c_str(), 0600), 0); }, true},
  };
  for (const auto& c : cases) {
    // Removes a link itself and not its target, so elsewhere.txt is still there for the later
    // cases.
    std::filesystem::remove(log());
    c.make();
    // O_NONBLOCK lets the reader open the FIFO although nobody writes to it. With a reader in
    // place a writer's open can succeed too, so this case needs a check of the file type and not
    // just an open that fails.
    const int reader = c.with_reader ? ::open(log().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    ::testing::internal::CaptureStderr();
    // Opening a FIFO for writing can block until a reader comes, so the call gets its own thread
    // and 20 seconds. The future from std::async waits in its destructor, so a stuck writer has to
    // be released before the test can go on.
    auto done = std::async(std::launch::async, [&] { append_audit_record(dir_.path(), record()); });
    const bool returned = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!returned) {
      // Lets a writer stuck in the FIFO's open go, so that the test can end.
      const int release = ::open(log().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      done.wait();
      if (release >= 0) ::close(release);
    }
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(returned) << c.what;
    EXPECT_EQ(err, "agent audit: could not open " + log().string() + ": not a regular file\n") << c.what;
    if (reader >= 0) {
      char byte;
      // 0 means that no writer has the FIFO open and -1 that nothing is there to read; 1 would be
      // a byte of the record.
      EXPECT_LE(::read(reader, &byte, 1), 0) << c.what << ": a line went into the FIFO";
      ::close(reader);
    }
    std::ifstream target(elsewhere);
    std::stringstream kept;
    kept << target.rdbuf();
    EXPECT_EQ(kept.str(), "kept\n") << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "nowhere")) << c.what;
  }
  // A regular file in its place is written again.
  std::filesystem::remove(log());
  append_audit_record(dir_.path(), record("after"));
  std::ifstream file(log());
  std::stringstream text;
  text << file.rdbuf();
  const auto lines = lines_of(text.str());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["tool"], "after");
}

// 21 calls are one more than the list holds: t0 falls out, t20 stands in front as the newest and
// t1 at the back.
TEST_F(AuditLog, RecordingKeepsTheTwentyNewestAndCountsWhenTheFileFails) {
  auto state = new_mcp_state();
  for (int i = 0; i < 21; ++i) {
    record_tool_activity(*state, dir_.path(), "t" + std::to_string(i), ToolClass::read, AuditDecision::refused,
                         nullptr, 0);
  }
  {
    auto guard = lock_agent_state(*state);
    ASSERT_EQ(guard->status.recent.size(), 20u);
    EXPECT_EQ(guard->status.recent.front().tool, "t20");
    EXPECT_EQ(guard->status.recent.back().tool, "t1");
    EXPECT_EQ(guard->status.recent.front().decision, AuditDecision::refused);
    EXPECT_EQ(guard->calls_day, guard->status.recent.front().ts.substr(0, 10));
  }
  TempDir blocked;
  // A regular file with the folder's name makes creating the folder fail.
  std::ofstream(blocked.path() / "mcp") << "a file where the folder belongs";
  ::testing::internal::CaptureStderr();
  record_tool_activity(*state, blocked.path(), "t21", ToolClass::read, AuditDecision::auto_approved, nullptr, 3);
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("agent audit: could not create the log directory: ")) << err;
  EXPECT_EQ(lock_agent_state(*state)->status.recent.front().tool, "t21");
  // The 21 calls before plus this one: a call counts even when its line could not be written.
  EXPECT_EQ(lock_agent_state(*state)->status.calls_today, 22u);
}

}  // namespace
}  // namespace velquin::mcp
