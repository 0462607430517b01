// Added latency of velquin-mcp: the same sequence of calls sent as lines through the bridge and as
// POSTs over one kept-alive connection straight to the endpoint, interleaved call by call, with
// the percentiles of both side by side.
//
//   bridge_latency [--calls N] [--endpoint-file PATH]
//
// Without --endpoint-file the calls go to a stand-in endpoint on loopback that answers each call
// with one server-sent event at once, so that the difference is the bridge's own cost. With it
// they go to the running desktop program that wrote that discovery file (agent access on).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "common/build_settings.hpp"
#include "common/endpoint.hpp"
#include "http_client.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Answers every JSON-RPC request at once with its result as one event; notifications with 202.
class StandInEndpoint {
 public:
  StandInEndpoint() {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StandInEndpoint() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }

 private:
  static std::string answer(const std::string& request_body) {
    const auto request = nlohmann::json::parse(request_body, nullptr, false);
    if (request.is_discarded() || !request.contains("id"))
      return "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n";
    const bool initialize = request.value("method", "") == "initialize";
    nlohmann::json result = nlohmann::json::object();
    if (initialize)
      result = {{"protocolVersion", "2025-06-18"},
                {"capabilities", nlohmann::json::object()},
                {"serverInfo", {{"name", "stand-in"}, {"version", "0"}}}};
    const std::string body =
        "event: message\ndata: " + nlohmann::json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", result}}.dump() +
        "\n\n";
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n") +
           (initialize ? "Mcp-Session-Id: stand-in-session\r\n" : "") + "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [ec, n] = co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const std::string reply = answer(request.body());
      auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
      if (write_ec) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  unsigned short port_ = acceptor_.local_endpoint().port();
  std::thread thread_;
};

// velquin-mcp as an MCP client runs it: lines written to its input, lines read from its output.
class BridgeProcess {
 public:
  explicit BridgeProcess(const std::filesystem::path& local_app_data) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::string variable = "LOCALAPPDATA=" + local_app_data.string();
    char* envp[] = {variable.data(), nullptr};
    char name[] = "velquin-mcp";
    char* argv[] = {name, nullptr};
    const int spawned = posix_spawn(&pid_, VELQUIN_MCP_PATH, &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (spawned != 0) throw std::runtime_error("could not start " VELQUIN_MCP_PATH);
  }
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;
  ~BridgeProcess() {
    ::close(input_);
    ::close(output_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  void send(const std::string& line) {
    const std::string bytes = line + "\n";
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) throw std::runtime_error("the bridge stopped reading");
      done += static_cast<std::size_t>(n);
    }
  }

  std::string receive() {
    for (;;) {
      if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return line;
      }
      std::array<char, 8192> buffer{};
      const ssize_t n = ::read(output_, buffer.data(), buffer.size());
      if (n <= 0) throw std::runtime_error("the bridge ended; is the endpoint reachable?");
      pending_.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;
};

struct Summary {
  double p50, p90, p99, mean;
};

Summary summarize(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
  double sum = 0;
  for (double m : micros) sum += m;
  return {at(0.50), at(0.90), at(0.99), sum / micros.size()};
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

std::string call(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
}

const std::string initialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"bridge-latency","version":"1"}}})";
const std::string initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

int run(int calls, const std::optional<std::filesystem::path>& endpoint_file) {
  std::optional<StandInEndpoint> stand_in;
  std::filesystem::path scratch;
  std::filesystem::path local_app_data;
  velquin::Endpoint endpoint;
  if (endpoint_file) {
    auto read = velquin::read_endpoint_file(*endpoint_file);
    if (!read) {
      std::fprintf(stderr, "cannot read %s: %s\n", endpoint_file->c_str(), read.error().detail.c_str());
      return 1;
    }
    endpoint = *read;
    // {LOCALAPPDATA}/{identifier}/mcp/endpoint.json
    local_app_data = endpoint_file->parent_path().parent_path().parent_path();
  } else {
    stand_in.emplace();
    scratch = std::filesystem::temp_directory_path() / ("bridge-latency-" + std::to_string(::getpid()));
    local_app_data = scratch;
    endpoint = {1, true, "http://127.0.0.1:" + std::to_string(stand_in->port()) + "/mcp", std::string(64, '0'), 0, "0"};
    const auto file = velquin::endpoint_file_path(scratch / velquin::build::identifier);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << velquin::endpoint_file_text(endpoint);
  }

  auto client = velquin::bridge::HttpClient::create();
  if (!client) return 1;
  std::optional<std::string> session;
  auto direct = [&](const std::string& line) {
    auto reply = client->post(endpoint.url, endpoint.token, session, line);
    if (!reply) throw std::runtime_error(reply.error());
    if (!session && reply->session_id) session = reply->session_id;
    return reply->body;
  };
  direct(initialize);
  direct(initialized);

  BridgeProcess bridge(local_app_data);
  bridge.send(initialize);
  bridge.receive();
  bridge.send(initialized);

  std::vector<double> through_direct, through_bridge;
  for (int id = 1; id <= calls; ++id) {
    const std::string line = call(id);
    auto start = Clock::now();
    direct(line);
    through_direct.push_back(micros_since(start));
    start = Clock::now();
    bridge.send(line);
    bridge.receive();
    through_bridge.push_back(micros_since(start));
  }
  if (!scratch.empty()) std::filesystem::remove_all(scratch);

  // What the bridge may add to a call at the median: a relay of one line each way.
  constexpr double goal_added_p50_us = 20;
  const Summary d = summarize(through_direct), b = summarize(through_bridge);
  std::printf("%d calls (ping) to %s\n\n", calls,
              endpoint_file ? endpoint_file->c_str() : "a stand-in endpoint on loopback");
  std::printf("%-22s %10s %10s %10s %10s\n", "", "p50 us", "p90 us", "p99 us", "mean us");
  std::printf("%-22s %10.1f %10.1f %10.1f %10.1f\n", "direct POST (kept-alive)", d.p50, d.p90, d.p99, d.mean);
  std::printf("%-22s %10.1f %10.1f %10.1f %10.1f\n", "through velquin-mcp", b.p50, b.p90, b.p99, b.mean);
  const double added = b.p50 - d.p50;
  std::printf("\nadded at p50: %.1f us  (bridge/direct = %.2f)  goal: under %.0f us added at p50, ratio %.2fx\n",
              added, b.p50 / d.p50, goal_added_p50_us, added / goal_added_p50_us);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  int calls = 1000;
  std::optional<std::filesystem::path> endpoint_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--calls") calls = std::max(1, std::atoi(argv[i + 1]));
    else if (option == "--endpoint-file") endpoint_file = argv[i + 1];
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    const int code = run(calls, endpoint_file);
    curl_global_cleanup();
    return code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bridge_latency: %s\n", e.what());
    return 1;
  }
}
