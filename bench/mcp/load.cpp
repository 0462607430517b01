// mcp_bench_load: drives one MCP endpoint with `tools/call` requests over kept-alive connections,
// one MCP session per connection, and reports round trips per second and the latency percentiles.
//
//   mcp_bench_load URL TOKEN CONNECTIONS SECONDS [TOOL]
//
// Every connection initialises its own session, then sends calls back to back for SECONDS after a
// one-second warm-up. Prints one JSON line.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

struct Target {
  std::string host;
  std::string port;
  std::string path;
  std::string token;
  std::string tool;
};

Target parse_url(const std::string& url, std::string token, std::string tool) {
  const auto rest = url.substr(url.find("//") + 2);
  const auto slash = rest.find('/');
  const auto authority = rest.substr(0, slash);
  const auto colon = authority.rfind(':');
  return Target{authority.substr(0, colon), authority.substr(colon + 1), rest.substr(slash), std::move(token),
                std::move(tool)};
}

class Session {
 public:
  explicit Session(const Target& target) : target_(target), socket_(io_) {
    asio::ip::tcp::resolver resolver(io_);
    asio::connect(socket_, resolver.resolve(target.host, target.port));
    socket_.set_option(asio::ip::tcp::no_delay(true));
    const auto reply = exchange(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
    for (const auto& field : reply) {
      if (boost::beast::iequals(field.name_string(), "mcp-session-id")) session_ = std::string(field.value());
    }
    version_ = "2025-06-18";
    exchange(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  // One tools/call round trip; false when the answer is not a result.
  bool call(int id) {
    const auto reply = exchange(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                R"(,"method":"tools/call","params":{"name":")" + target_.tool + R"(","arguments":{}}})");
    return reply.result_int() == 200 && reply.body().find("\"result\"") != std::string::npos;
  }

 private:
  http::response<http::string_body> exchange(const std::string& body) {
    http::request<http::string_body> request{http::verb::post, target_.path, 11};
    request.set(http::field::host, target_.host + ":" + target_.port);
    request.set(http::field::authorization, "Bearer " + target_.token);
    request.set(http::field::content_type, "application/json");
    request.set(http::field::accept, "application/json, text/event-stream");
    if (!session_.empty()) {
      request.set("Mcp-Session-Id", session_);
      request.set("MCP-Protocol-Version", version_);
    }
    request.keep_alive(true);
    request.body() = body;
    request.prepare_payload();
    http::write(socket_, request);
    http::response<http::string_body> response;
    http::read(socket_, buffer_, response);
    return response;
  }

  const Target& target_;
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::string session_;
  std::string version_;
};

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: mcp_bench_load URL TOKEN CONNECTIONS SECONDS [TOOL]\n");
    return 2;
  }
  const Target target = parse_url(argv[1], argv[2], argc > 5 ? argv[5] : "local_get_uploader_status");
  const int connections = std::atoi(argv[3]);
  const auto duration = std::chrono::seconds(std::atoi(argv[4]));
  const auto warm_up = std::chrono::seconds(1);

  std::atomic<bool> failed{false};
  std::atomic<long> all_calls{0};  // warm-up included: the servers' CPU time is read over the whole run
  std::vector<std::vector<double>> latencies(connections);
  std::vector<std::thread> threads;
  const auto start = Clock::now() + std::chrono::milliseconds(200);
  const auto measure_from = start + warm_up;
  const auto stop_at = measure_from + duration;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      try {
        Session session(target);
        std::this_thread::sleep_until(start);
        for (int id = 1;; ++id) {
          const auto sent = Clock::now();
          if (sent >= stop_at) break;
          if (!session.call(id)) {
            failed = true;
            return;
          }
          all_calls.fetch_add(1, std::memory_order_relaxed);
          if (sent >= measure_from) {
            latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
          }
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "connection %d: %s\n", c, e.what());
        failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) {
    std::fprintf(stderr, "a call failed\n");
    return 1;
  }
  std::vector<double> all;
  for (const auto& each : latencies) all.insert(all.end(), each.begin(), each.end());
  std::sort(all.begin(), all.end());
  auto percentile = [&](double p) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(p * (all.size() - 1))]; };
  nlohmann::json out = {{"connections", connections},
                        {"calls", all.size()},
                        {"all_calls", all_calls.load()},
                        {"calls_per_second", static_cast<double>(all.size()) / std::chrono::duration<double>(duration).count()},
                        {"p50_ms", percentile(0.50)},
                        {"p99_ms", percentile(0.99)}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
