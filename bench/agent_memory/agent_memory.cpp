// agent_memory_bench: the memory of the program that hosts agent access, at start and after 2,000
// MCP sessions that make 100,000 tool calls between them, with the calls answered and their
// latency. Memory is that of the program's own process and of all its processes (the web view's
// web and network processes below it included). The program is started by the benchmark in a home
// of its own, agent access on.
//
//   agent_memory_bench PROGRAM [SESSIONS] [CALLS] [CONNECTIONS]
//
// PROGRAM is velquin_uploader (needs DISPLAY) or velquin_mcp_test_server. Each of CONNECTIONS
// threads opens its share of the sessions one after another, each on a connection of its own:
// initialize, the initialized notification, then its calls of local_get_uploader_status (a read
// that the audit log records). Sessions are left open, as a client that goes away leaves them.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "common/build_settings.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

struct Endpoint {
  std::string port;
  std::string token;
};

// Resident and proportional set sizes of a process, in KiB.
struct Memory {
  long rss_kib = 0;
  long pss_kib = 0;
};

long field_kib(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return 0;
}

Memory memory_of(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return {field_kib(proc + "/status", "VmRSS"), field_kib(proc + "/smaps_rollup", "Pss")};
}

// The parent of a process, from the field after the parenthesised name (which may hold anything).
pid_t parent_of(const fs::path& stat_file) {
  std::ifstream in(stat_file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// The program and every process below it: the web view's web and network processes (and whatever
// sandbox stands between) are the program's memory too.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    all.emplace_back(static_cast<pid_t>(std::atol(name.c_str())), parent_of(entry.path() / "stat"));
  }
  std::vector<pid_t> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, parent] : all) {
      if (parent == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

struct TreeMemory {
  Memory program;
  Memory all;
  std::size_t processes = 0;
  std::string names;  // of the processes, in the order found
};

TreeMemory tree_memory_of(pid_t root) {
  TreeMemory out;
  out.program = memory_of(root);
  const auto tree = process_tree(root);
  out.processes = tree.size();
  for (const pid_t pid : tree) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    out.names += (out.names.empty() ? "" : ", ") + name;
    const Memory each = memory_of(pid);
    out.all.rss_kib += each.rss_kib;
    out.all.pss_kib += each.pss_kib;
  }
  return out;
}

class Session {
 public:
  explicit Session(const Endpoint& endpoint) : endpoint_(endpoint), socket_(io_) {
    asio::ip::tcp::resolver resolver(io_);
    asio::connect(socket_, resolver.resolve("127.0.0.1", endpoint.port));
    socket_.set_option(asio::ip::tcp::no_delay(true));
    const auto reply = exchange(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
    if (reply.result_int() != 200) throw std::runtime_error("initialize answered " + std::to_string(reply.result_int()));
    for (const auto& field : reply) {
      if (boost::beast::iequals(field.name_string(), "mcp-session-id")) session_ = std::string(field.value());
    }
    if (session_.empty()) throw std::runtime_error("no session id");
    exchange(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  bool call(int id) {
    const auto reply = exchange(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                R"(,"method":"tools/call","params":{"name":"local_get_uploader_status","arguments":{}}})");
    return reply.result_int() == 200 && reply.body().find("\"result\"") != std::string::npos;
  }

 private:
  http::response<http::string_body> exchange(const std::string& body) {
    http::request<http::string_body> request{http::verb::post, "/mcp", 11};
    request.set(http::field::host, "127.0.0.1:" + endpoint_.port);
    request.set(http::field::authorization, "Bearer " + endpoint_.token);
    request.set(http::field::content_type, "application/json");
    request.set(http::field::accept, "application/json, text/event-stream");
    if (!session_.empty()) {
      request.set("Mcp-Session-Id", session_);
      request.set("MCP-Protocol-Version", "2025-11-25");
    }
    request.keep_alive(true);
    request.body() = body;
    request.prepare_payload();
    http::write(socket_, request);
    http::response<http::string_body> response;
    http::read(socket_, buffer_, response);
    return response;
  }

  const Endpoint& endpoint_;
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::string session_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: agent_memory_bench PROGRAM [SESSIONS] [CALLS] [CONNECTIONS]\n");
    return 2;
  }
  const fs::path program = argv[1];
  const int sessions = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int calls = argc > 3 ? std::atoi(argv[3]) : 100000;
  const int connections = argc > 4 ? std::atoi(argv[4]) : 16;

  // A home of its own with agent access switched on.
  char pattern[] = "/tmp/velquin-memory-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  const fs::path mcp = root / "data" / std::string(velquin::build::identifier) / "mcp";
  fs::create_directories(mcp);
  fs::create_directories(root / "home");
  fs::create_directories(root / "config");
  std::ofstream(mcp / "settings.json") << R"({"enabled":true,"ever_enabled":true,"mode":"read_only"})";
  std::vector<std::string> env = {"HOME=" + (root / "home").string(), "XDG_DATA_HOME=" + (root / "data").string(),
                                  "XDG_CONFIG_HOME=" + (root / "config").string(),
                                  "VELQUIN_TEST_API_BASE=http://127.0.0.1:9/v0",
                                  "VELQUIN_TEST_WEBAPP_ROOT=http://127.0.0.1:9/webapp/",
                                  "WEBKIT_DISABLE_COMPOSITING_MODE=1", "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory"};
  for (const char* name : {"PATH", "DISPLAY"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The test host serves until its standard input ends: a pipe kept open until the end.
  int input[2];
  if (::pipe(input) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addclose(&actions, input[1]);
  std::string path = program.string();
  char* args[] = {path.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, path.c_str(), &actions, nullptr, args, envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", path.c_str());
    return 1;
  }
  ::close(input[0]);

  Endpoint endpoint;
  for (int i = 0; i < 600 && endpoint.token.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto record = nlohmann::json::parse(slurp(mcp / "endpoint.json"), nullptr, false);
    if (record.is_discarded() || !record.is_object()) continue;
    const std::string url = record.value("url", "");
    endpoint.port = url.substr(url.rfind(':') + 1, url.rfind('/') - url.rfind(':') - 1);
    endpoint.token = record.value("token", "");
  }
  if (endpoint.token.empty()) {
    std::fprintf(stderr, "%s wrote no discovery file\n", path.c_str());
    ::kill(pid, SIGKILL);
    return 1;
  }
  // Settled: the program's start-up is over (the key read, the first polls of its windows).
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const TreeMemory at_start = tree_memory_of(pid);

  std::atomic<int> next_session{0};
  std::atomic<long> answered{0};
  std::atomic<long> failed{0};
  std::vector<std::vector<double>> latencies(connections);
  const int per_session = calls / sessions;
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      for (int s = next_session++; s < sessions; s = next_session++) {
        try {
          Session session(endpoint);
          for (int id = 1; id <= per_session; ++id) {
            const auto sent = Clock::now();
            (session.call(id) ? answered : failed)++;
            latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
          }
        } catch (const std::exception& e) {
          failed++;
          std::fprintf(stderr, "session %d: %s\n", s, e.what());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const TreeMemory after = tree_memory_of(pid);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const TreeMemory settled = tree_memory_of(pid);

  std::vector<double> all;
  for (const auto& each : latencies) all.insert(all.end(), each.begin(), each.end());
  std::sort(all.begin(), all.end());
  const auto percentile = [&](double p) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(p * (all.size() - 1))]; };

  std::printf("%s: %d sessions, %d tool calls over %d connections in %.1f s\n", program.filename().c_str(), sessions,
              sessions * per_session, connections, seconds);
  std::printf("answered %ld, failed %ld; latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", answered.load(),
              failed.load(), percentile(0.50), percentile(0.99), all.empty() ? 0.0 : all.back());
  std::printf("%-22s %10s %10s %12s %12s %10s\n", "memory", "RSS MiB", "PSS MiB", "all RSS MiB", "all PSS MiB",
              "processes");
  const auto row = [](const char* when, const TreeMemory& m) {
    std::printf("%-22s %10.1f %10.1f %12.1f %12.1f %10zu\n", when, mib(m.program.rss_kib), mib(m.program.pss_kib),
                mib(m.all.rss_kib), mib(m.all.pss_kib), m.processes);
  };
  row("at start", at_start);
  row("after the load", after);
  row("5 s later", settled);
  std::printf("(the program's own process, then all its processes: %s)\n", settled.names.c_str());
  const long calls_made = std::max(1, sessions * per_session);
  std::printf("growth: %+.1f MiB RSS of the program (%.0f bytes per tool call); %+.1f MiB PSS of all its processes\n",
              mib(settled.program.rss_kib - at_start.program.rss_kib),
              static_cast<double>(settled.program.rss_kib - at_start.program.rss_kib) * 1024.0 / calls_made,
              mib(settled.all.pss_kib - at_start.all.pss_kib));

  ::close(input[1]);
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return failed == 0 ? 0 : 1;
}
