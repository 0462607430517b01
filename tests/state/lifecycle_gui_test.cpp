// The real program from start to exit under an X server: its session directory, log folder and
// sweep at start, its clean-up on SIGTERM, and a start whose session directory cannot be made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace {

namespace fs = std::filesystem;

using state_test::remove_quietly;
using state_test::wait_for;


std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One run of velquin_uploader with its home and XDG folders in a fresh temporary folder.
class ProgramRun {
 public:
  explicit ProgramRun(const std::string& name)
      : root_(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    remove_quietly(root_);
    fs::create_directories(root_);
  }
  ~ProgramRun() {
    if (pid_ > 0) stop();
    remove_quietly(root_);
  }

  fs::path app_data() const { return root_ / "data" / "io.velquin.tessarasync"; }
  fs::path logs() const { return root_ / ".tessara" / "logs"; }
  fs::path stderr_path() const { return root_ / "stderr.log"; }

  void start() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      for (const char* drop : {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=", "VELQUIN_API_KEY="})
        if (entry.starts_with(drop)) entry.clear();
      if (!entry.empty()) env.push_back(entry);
    }
    env.push_back("HOME=" + root_.string());
    env.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (root_ / "cache").string());
    env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = VELQUIN_UPLOADER_PATH;
    std::vector<char*> argv{program.data(), nullptr};
    int started = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(started, 0);
  }

  // This run's session directory, once it exists.
  std::optional<fs::path> session() const {
    std::error_code ec;
    std::string prefix = "s-" + std::to_string(pid_) + "-";
    for (const auto& entry : fs::directory_iterator(app_data() / "sessions", ec))
      if (entry.path().filename().string().starts_with(prefix)) return entry.path();
    return std::nullopt;
  }

  // Whether its main window is shown.
  bool shown() const { return state_test::window_is_shown("Velquin Tessara Uploader", pid_); }

  pid_t pid() const { return pid_; }

  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // Waits for the program to end by itself; its exit status, or none when it did not end in time.
  std::optional<int> wait_for_end() {
    int status = 0;
    if (!wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) return std::nullopt;
    pid_ = -1;
    return status;
  }

  // SIGTERM once the event loop runs (its window is shown), then the exit status.
  int stop() {
    wait_for([this] { return shown(); });
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  fs::path root_;
  pid_t pid_ = -1;
};

TEST(ProgramLifecycle, SessionAtStartSweepAndCleanUpOnSigterm) {
  ProgramRun run("velquin-lifecycle");
  // An earlier run that is clearly gone: no process with its id, no heartbeat.
  fs::path abandoned = run.app_data() / "sessions" / "s-4000000000-1";
  fs::create_directories(abandoned / "staging");
  std::ofstream(abandoned / "staging" / "copy.raw") << "data";

  run.start();
  ASSERT_TRUE(wait_for([&] { return run.session() && fs::exists(*run.session() / "heartbeat"); }))
      << read(run.stderr_path());
  fs::path session = *run.session();
  fs::path log_folder = run.logs() / session.filename();
  EXPECT_TRUE(fs::is_directory(session / "staging"));
  EXPECT_TRUE(fs::is_directory(log_folder));
  EXPECT_EQ(fs::read_symlink(run.logs() / "current").filename(), session.filename());
  EXPECT_TRUE(wait_for([&] { return !fs::exists(abandoned); }));
  EXPECT_TRUE(wait_for([&] {
    return read(run.stderr_path()).find("swept abandoned session " + abandoned.string()) != std::string::npos;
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
  ASSERT_TRUE(wait_for([&] { return run.session().has_value(); })) << read(run.stderr_path());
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
  ASSERT_TRUE(wait_for([&] { return run.session().has_value(); })) << read(run.stderr_path());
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
    return read(run.stderr_path()).find("failed to create session directory: ") != std::string::npos;
  })) << read(run.stderr_path());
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
  ASSERT_TRUE(wait_for([&] { return fs::exists(endpoint_file); })) << read(run.stderr_path());
  auto endpoint = nlohmann::json::parse(read(endpoint_file));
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
