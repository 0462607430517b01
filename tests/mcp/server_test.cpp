/*
 * Starts the agent server on a loopback port and follows the discovery file, mcp/endpoint.json,
 * through which a client learns its address and token. The ServerStart tests run the server on a
 * background thread and talk to it over HTTP, using the port from the handle and the token from
 * the file. The DiscoveryFile tests call the file functions directly, without a server. There the
 * pid inside the record decides who may change or remove it, so they write records naming this
 * process, a forked child or an arbitrary number. Each test works in a temporary directory of its
 * own.
 */
#include "mcp/server/server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "http_client.hpp"
#include "mcp/state/discovery.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unsafe_files.hpp"

namespace velquin::mcp {
namespace {

namespace asio = boost::asio;
using test_support::TempDir;
using mcp::testing::port_answers;

// Keeps just the permission bits: a regular file's st_mode of 0100600 gives 0600. The struct
// starts zeroed, so a failed stat gives 0, which matches no mode expected here.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The server's work runs on thread_, which leaves the test body free to block on HTTP replies. The
// work guard is built from io_ and so must be declared after it.
class ServerStart : public ::testing::Test {
 protected:
  void SetUp() override { thread_ = std::thread([this] { io_.run(); }); }
  // Dropping the guard lets run() return once no work is left. Handles are locals of the test body
  // and are gone by now; work still pending on io_ would keep the join waiting.
  void TearDown() override {
    work_.reset();
    thread_.join();
  }
  // Every call makes new states but names the same directory, so two servers in one test share the
  // discovery file and nothing else.
  ServerContext context() { return ServerContext{std::nullopt, new_mcp_state(), new_app_state(), dir_.path()}; }

  TempDir dir_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

TEST_F(ServerStart, AnnouncesTheEndpointAndStopsWhenTheHandleGoes) {
  std::uint16_t port = 0;
  std::string token;
  {
    auto handle = start_agent_server(context(), io_.get_executor());
    ASSERT_TRUE(handle) << handle.error();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(handle->address(), m, std::regex(R"(127\.0\.0\.1:(\d+))")));
    port = static_cast<std::uint16_t>(std::stoi(m[1]));

    const auto file = dir_.path() / "mcp" / "endpoint.json";
    const std::string text = test_support::read_text(file);
    // Pins the exact text: field order, two-space indentation and no newline at the end. The one
    // capture group takes the token, 64 lowercase hex digits.
    const std::regex layout(
        "\\{\n  \"schema\": 1,\n  \"enabled\": true,\n  \"url\": \"http://127\\.0\\.0\\.1:" + std::to_string(port) +
        "/mcp\",\n  \"token\": \"([0-9a-f]{64})\",\n  \"pid\": " + std::to_string(::getpid()) +
        ",\n  \"app_version\": \"0\\.4\\.0\"\n\\}");
    // The match refers into text rather than copying it, so text has to stay alive until the token
    // is taken out.
    ASSERT_TRUE(std::regex_match(text, m, layout)) << text;
    token = m[1];
    // The file holds the token, so it and its folder are open to their owner alone.
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(dir_.path() / "mcp"), 0700u);

    const auto reply = testing::http_exchange(
        port, testing::mcp_post(port, token, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"));
    EXPECT_EQ(reply.status, 200u);

    // The first server is still running, so this one gets another port and replaces the record in
    // the shared file.
    auto second = start_agent_server(context(), io_.get_executor());
    ASSERT_TRUE(second);
    EXPECT_NE(second->address(), handle->address());
    EXPECT_EQ(test_support::read_text(file).find(token), std::string::npos);  // a new token names the new server
  }
  // Both handles are gone: the ports close without anybody sending on them.
  while (port_answers(port)) std::this_thread::yield();
}

TEST_F(ServerStart, UnwritableDiscoveryFileStopsTheStart) {
  // A directory under the file's name makes the write fail for any user, whereas removed
  // permissions would not stop root. The start then returns the error instead of a handle.
  std::filesystem::create_directories(dir_.path() / "mcp" / "endpoint.json");
  auto handle = start_agent_server(context(), io_.get_executor());
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(), "could not write the discovery file: Is a directory (os error 21)");
}

TEST_F(ServerStart, EachLiveSessionListsItsClientUntilItEnds) {
  auto with_state = context();
  // Kept before the context is moved into the server, so that the test reads the same state the
  // server updates.
  const auto agent = with_state.agent;
  // The callback refers to this promise, so it is declared before the handle and outlives it.
  std::promise<void> stopped;
  TransportSettings settings;
  // With room for two, a third live session has to push one out.
  settings.max_sessions = 2;
  settings.on_stopped = [&] { stopped.set_value(); };
  auto handle = start_agent_server(std::move(with_state), io_.get_executor(), std::move(settings));
  ASSERT_TRUE(handle) << handle.error();
  const auto port = static_cast<std::uint16_t>(std::stoi(handle->address().substr(handle->address().rfind(':') + 1)));
  const auto token = nlohmann::json::parse(test_support::read_text(dir_.path() / "mcp" / "endpoint.json"))["token"]
                         .get<std::string>();
  // Gives name and session id in listed order. The start time is left out because it differs on
  // every run; it has its own check below.
  const auto clients = [&] {
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& client : lock_agent_state(*agent)->status.clients) listed.emplace_back(client.name, client.session);
    return listed;
  };
  // Opens a session as a client would and returns its id from the reply header. A missing header
  // gives an empty id, which shows up in the later comparisons.
  const auto open = [&](const nlohmann::json& client_info) {
    const nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                                    {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", nlohmann::json::object()},
                                                {"clientInfo", client_info}}}};
    const auto reply = testing::http_exchange(port, testing::mcp_post(port, token, request.dump()));
    EXPECT_EQ(reply.status, 200u);
    return reply.header("mcp-session-id").value_or("");
  };
  ASSERT_TRUE(clients().empty());

  // Lower bound for since_ms, in wall-clock milliseconds since the epoch, taken before the request
  // goes out.
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const auto first = open({{"name", "Claude Code"}, {"version", "2.1.0"}});
  using Listed = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(clients(), (Listed{{"Claude Code 2.1.0", first}}));
  EXPECT_GE(lock_agent_state(*agent)->status.clients.at(0).since_ms, before);
  // What a client calls itself is outside input: control characters go, and it has a length.
  const auto second = open({{"name", "two\nlines\x7f" + std::string(300, 'n')}, {"version", 7}});
  // The newline and the 0x7f each become a space, giving "two lines " with 10 characters; 90 of
  // the 300 n's then fill it up to 100. The version, a number instead of a string, leaves no
  // trace.
  EXPECT_EQ(clients(), (Listed{{"Claude Code 2.1.0", first}, {"two lines " + std::string(90, 'n'), second}}));

  // Ended by DELETE.
  const auto remove = "DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nAuthorization: Bearer " + token + "\r\nMcp-Session-Id: " + first +
                      "\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(testing::http_exchange(port, remove).status, 200u);
  EXPECT_EQ(clients(), (Listed{{"two lines " + std::string(90, 'n'), second}}));
  // Pushed out of the full store by a newer session.
  open({{"name", "third"}});
  // The store is full again, with the long-named session and "third".
  ASSERT_EQ(clients().size(), 2u);
  const auto next = open({{"name", "fourth"}, {"version", "1"}});
  EXPECT_EQ(clients().size(), 2u);
  EXPECT_EQ(clients().back(), (std::pair<std::string, std::string>{"fourth 1", next}));
  // The long-named session was the one to go. A client that gave no version is listed by its bare
  // name.
  EXPECT_EQ(clients().front().first, "third");
  // Ended with the server.
  handle->fire();
  // Stopping may still be under way when fire() returns, so the list is read only after on_stopped
  // has reported.
  stopped.get_future().wait();
  EXPECT_TRUE(clients().empty());
}

TEST(DiscoveryFile, RewriteMarksDisabledOrLeavesBadFilesAlone) {
  TempDir dir;
  const auto file = dir.path() / "mcp" / "endpoint.json";
  // An empty result means no error, not that something was rewritten.
  EXPECT_EQ(rewrite_endpoint_enabled(dir.path()), std::nullopt);  // missing: nothing written
  EXPECT_FALSE(std::filesystem::exists(file));

  std::filesystem::create_directories(file.parent_path());
  const std::string pid = std::to_string(::getpid());
  // Names this process, as a rewrite needs, and carries a field, later, that the record does not
  // know.
  const std::string extra = R"({"schema":1,"enabled":true,"url":"http://127.0.0.1:9/mcp","token":"t","pid":)" + pid +
                            R"(,"app_version":"0.4.0","later":[1]})";
  // The unnamed stream closes at the end of the statement, so the text is on disk before the next
  // call reads it.
  std::ofstream(file) << extra;
  EXPECT_EQ(rewrite_endpoint_enabled(dir.path()), std::nullopt);
  // The compact input comes back in the standard layout with enabled switched to false. The other
  // known values are kept and the unknown field is dropped.
  EXPECT_EQ(test_support::read_text(file),
            "{\n  \"schema\": 1,\n  \"enabled\": false,\n  \"url\": \"http://127.0.0.1:9/mcp\",\n  \"token\": \"t\",\n"
            "  \"pid\": " + pid + ",\n  \"app_version\": \"0.4.0\"\n}");

  // One repeats a key and the other has no pid; both must stay as they are, byte for byte.
  for (const std::string bad : {R"({"schema":1,"schema":1})",
                                R"({"schema":1,"enabled":true,"url":"u","token":"t","app_version":"v"})"}) {
    std::ofstream(file, std::ios::trunc) << bad;
    EXPECT_EQ(rewrite_endpoint_enabled(dir.path()), std::nullopt);
    EXPECT_EQ(test_support::read_text(file), bad);
  }

  std::ofstream(file, std::ios::trunc) << extra;  // this process's record
  delete_endpoint_file(dir.path());
  EXPECT_FALSE(std::filesystem::exists(file));
  delete_endpoint_file(dir.path());  // missing: quiet
}

// A stand-in for a second copy of the program: a process running this same executable.
class OtherCopy {
 public:
  // The child gets its own pid while running the same executable. It only waits, and _exit would
  // end it without running the test program's cleanup.
  OtherCopy() : pid_(::fork()) {
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~OtherCopy() { end(); }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Waits after the kill because a dead child keeps its pid until it is reaped, and the callers
  // need that process to be really gone.
  void end() {
    // A pid of 0 or -1 would make kill signal a whole group of processes, and a reaped pid may
    // already belong to a stranger.
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

Endpoint record_of(std::uint32_t pid) { return Endpoint{1, true, "http://127.0.0.1:9/mcp", std::string(64, 'a'), pid, "0.4.0"}; }

// Two copies of the program share one discovery file: the copy that wrote it last owns it, and the
// other copy's exit or switch-off must leave it to the bridge.
TEST(DiscoveryFile, OnlyTheCopyItNamesTakesItAway) {
  TempDir dir;
  const auto file = dir.path() / "mcp" / "endpoint.json";
  OtherCopy other;
  ASSERT_GT(other.pid(), 0u);
  ASSERT_TRUE(write_endpoint_file(dir.path(), record_of(other.pid())));
  const std::string theirs = test_support::read_text(file);

  delete_endpoint_file(dir.path());  // this copy exits
  EXPECT_EQ(test_support::read_text(file), theirs);
  EXPECT_EQ(rewrite_endpoint_enabled(dir.path()), std::nullopt);  // this copy switches off
  EXPECT_EQ(test_support::read_text(file), theirs);
  delete_stale_endpoint_file(dir.path());  // this copy starts with agent access off
  EXPECT_EQ(test_support::read_text(file), theirs);

  // Once that copy is gone its record is stale, and a start with agent access off clears it.
  other.end();
  // The same call kept the file a moment ago; what changed is that the process it names has ended.
  delete_stale_endpoint_file(dir.path());
  EXPECT_FALSE(std::filesystem::exists(file));
  // A record cut short names no living owner, so it is cleared as well.
  std::ofstream(file) << "half a reco";
  delete_stale_endpoint_file(dir.path());
  EXPECT_FALSE(std::filesystem::exists(file));

  // Its own record this copy removes at exit.
  ASSERT_TRUE(write_endpoint_file(dir.path(), record_of(static_cast<std::uint32_t>(::getpid()))));
  delete_endpoint_file(dir.path());
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Whatever stands in the discovery file's place is no record of this process: switching off and
// exiting leave it alone at once, and a start with agent access off clears it away.
TEST(DiscoveryFile, WhatIsNoRegularFileIsNoRecordOfThisProcess) {
  for (const auto& c : test_support::unsafe_files()) {
    TempDir dir;
    const auto file = dir.path() / "mcp" / "endpoint.json";
    std::filesystem::create_directories(file.parent_path());
    test_support::plant_unsafe_file(file, c.kind);
    // Looks at the entry itself without following a link, so a link replaced by its target would
    // be noticed.
    const auto type = std::filesystem::symlink_status(file).type();
    EXPECT_EQ(rewrite_endpoint_enabled(dir.path()), std::nullopt) << c.name;
    delete_endpoint_file(dir.path());
    EXPECT_EQ(std::filesystem::symlink_status(file).type(), type) << c.name;
    if (c.kind != test_support::UnsafeFile::directory) {
      delete_stale_endpoint_file(dir.path());
      // A link whose target is missing would look absent to a plain exists(path); asking for the
      // link's own status rules that out.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file))) << c.name;
    }
  }
}

// The temporary of a write is this process's own: another copy's write in progress is not disturbed.
TEST(DiscoveryFile, WritesThroughATemporaryOfItsOwn) {
  TempDir dir;
  const auto folder = dir.path() / "mcp";
  std::filesystem::create_directories(folder);
  // Occupies the plain .tmp name, so a write that used it would overwrite this text.
  std::ofstream(folder / "endpoint.json.tmp") << "another copy's write";
  ASSERT_TRUE(write_endpoint_file(dir.path(), record_of(7)));
  EXPECT_EQ(test_support::read_text(folder / "endpoint.json.tmp"), "another copy's write");
  EXPECT_EQ(test_support::read_text(folder / "endpoint.json"), endpoint_file_text(record_of(7)));
  // The two entries are the planted temporary and the finished endpoint.json.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 2u) << "no temporary of this process is left behind";
}

}  // namespace
}  // namespace velquin::mcp
