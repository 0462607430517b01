// The real program from start to exit under an X server: its session directory, log folder and
// sweep at start, its clean-up on SIGTERM, and a start whose session directory cannot be made.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "gui_support.hpp"

namespace {

namespace fs = std::filesystem;

using state_test::ProgramRun;
using state_test::wait_for;
using test_support::read_text;



TEST(ProgramLifecycle, SessionAtStartSweepAndCleanUpOnSigterm) {
  ProgramRun run("velquin-lifecycle");
  // An earlier run that is clearly gone: no process with its id, no heartbeat.
  fs::path abandoned = run.app_data() / "sessions" / "s-4000000000-1";
  fs::create_directories(abandoned / "staging");
  std::ofstream(abandoned / "staging" / "copy.raw") << "data";

  run.start();
  // The session is set up once the log link names it, its last step.
  ASSERT_TRUE(wait_for([&] {
    const auto session = run.session();
    std::error_code ec;
    return session && fs::exists(*session / "heartbeat", ec) &&
           fs::read_symlink(run.logs() / "current", ec).filename() == session->filename();
  })) << read_text(run.stderr_path());
  fs::path session = *run.session();
  fs::path log_folder = run.logs() / session.filename();
  EXPECT_TRUE(fs::is_directory(session / "staging"));
  EXPECT_TRUE(fs::is_directory(log_folder));
  EXPECT_EQ(fs::read_symlink(run.logs() / "current").filename(), session.filename());
  EXPECT_TRUE(wait_for([&] { return !fs::exists(abandoned); }));
  EXPECT_TRUE(wait_for([&] {
    return read_text(run.stderr_path()).find("swept abandoned session " + abandoned.string()) != std::string::npos;
  }));

  int status = run.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(session));
  EXPECT_TRUE(fs::is_directory(log_folder));
  EXPECT_TRUE(fs::is_symlink(run.logs() / "current"));
  EXPECT_FALSE(fs::exists(run.app_data() / "mcp" / "endpoint.json"));
}

TEST(ProgramLifecycle, ClosingTheMainWindowTakesTheExitPath) {
  ProgramRun run("velquin-lifecycle-close");
  run.start();
  ASSERT_TRUE(wait_for([&] { return run.session().has_value(); })) << read_text(run.stderr_path());
  fs::path session = *run.session();
  ASSERT_TRUE(wait_for([&] { return run.shown(); }));
  ASSERT_TRUE(state_test::close_window_named("Velquin Tessara Uploader", run.pid()));
  auto status = run.wait_for_end();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_FALSE(fs::exists(session));
  EXPECT_TRUE(fs::is_directory(run.logs() / session.filename()));
}

TEST(ProgramLifecycle, SessionReplacedByALinkSurvivesExit) {
  ProgramRun run("velquin-lifecycle-link");
  run.start();
  ASSERT_TRUE(wait_for([&] { return run.session().has_value(); })) << read_text(run.stderr_path());
  fs::path session = *run.session();
  fs::path target = run.app_data() / "elsewhere";
  fs::rename(session, target);
  fs::create_directory_symlink(target, session);

  run.stop();
  EXPECT_TRUE(fs::is_symlink(session));
  EXPECT_TRUE(fs::is_directory(target / "staging"));
}

TEST(ProgramLifecycle, BlockedSessionsFolderIsReportedAndTheProgramRuns) {
  ProgramRun run("velquin-lifecycle-blocked");
  fs::create_directories(run.app_data());
  std::ofstream(run.app_data() / "sessions") << "not a folder";

  run.start();
  ASSERT_TRUE(wait_for([&] {
    return read_text(run.stderr_path()).find("failed to create session directory: ") != std::string::npos;
  })) << read_text(run.stderr_path());
  EXPECT_TRUE(wait_for([&] { return run.shown(); }));
  EXPECT_TRUE(run.running());
  run.stop();
  EXPECT_TRUE(fs::is_regular_file(run.app_data() / "sessions"));
}

struct HttpAnswer {
  long status = 0;
  std::string body;
};

HttpAnswer post(const std::string& url, const std::string& bearer, const std::string& body) {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json, text/event-stream");
  if (!bearer.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) -> size_t {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

TEST(ProgramLifecycle, AgentAccessLeftOnAnswersAndItsDiscoveryFileGoesAtExit) {
  ProgramRun run("velquin-lifecycle-agent");
  fs::create_directories(run.app_data() / "mcp");
  std::ofstream(run.app_data() / "mcp" / "settings.json")
      << R"({"enabled": true, "ever_enabled": true, "mode": "read_only"})";
  fs::path endpoint_file = run.app_data() / "mcp" / "endpoint.json";

  run.start();
  ASSERT_TRUE(wait_for([&] { return fs::exists(endpoint_file); })) << read_text(run.stderr_path());
  auto endpoint = nlohmann::json::parse(read_text(endpoint_file));
  ASSERT_TRUE(endpoint.value("enabled", false));
  std::string url = endpoint.at("url"), token = endpoint.at("token");
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
      R"("capabilities":{},"clientInfo":{"name":"lifecycle-test","version":"1"}}})";

  auto refused = post(url, "", initialize);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "missing or wrong bearer token");
  auto answered = post(url, token, initialize);
  EXPECT_EQ(answered.status, 200) << answered.body;
  EXPECT_NE(answered.body.find("\"result\""), std::string::npos) << answered.body;

  run.stop();
  EXPECT_FALSE(fs::exists(endpoint_file));
  EXPECT_EQ(post(url, token, initialize).status, 0);  // nobody listens any more
}

}  // namespace
