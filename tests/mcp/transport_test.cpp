#include "mcp/server/transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_client.hpp"
#include "mcp/tools/catalogue.hpp"
#include "mcp/protocol/identity.hpp"
#include "mcp/server/protection.hpp"
#include "framework/runtime.hpp"

namespace velquin::mcp {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::http_exchange;
using testing::HttpConnection;
using testing::HttpReply;
using testing::mcp_post;
using namespace std::chrono_literals;

// A gate a handler waits at until the test opens it.
struct Gate {
  std::promise<void> entered;
  std::shared_ptr<asio::steady_timer> timer;
  void open() {
    auto t = timer;
    asio::post(t->get_executor(), [t] { t->cancel(); });
  }
};

class TestHandler : public ServerHandler {
 public:
  explicit TestHandler(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  ordered_json list_tools() override { return tools_list_result(tool_catalogue(std::nullopt)); }
  asio::awaitable<std::expected<ordered_json, RpcError>> call_tool(std::string name, json) override {
    if (name == "wait") {
      gate_->timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                          asio::steady_timer::time_point::max());
      gate_->entered.set_value();
      boost::system::error_code ec;
      co_await gate_->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      ++finished;
    }
    // An answer larger than every socket buffer between server and client.
    const std::string text = name == "big" ? std::string(32 * 1024 * 1024, 'x') : name;
    co_return ordered_json{{"content", ordered_json::array({{{"type", "text"}, {"text", text}}})}, {"isError", false}};
  }
  static inline std::atomic<int> finished{0};

 private:
  std::shared_ptr<Gate> gate_;
};

// Whether the server, which runs in this process, holds its end of the connection from `client_port`
// to its `server_port`: it has accepted that connection and not closed it yet.
bool server_holds(std::uint16_t server_port, std::uint16_t client_port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 || local.sin_family != AF_INET ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
      continue;
    }
    if (ntohs(local.sin_port) == server_port && ntohs(peer.sin_port) == client_port) return true;
  }
  return false;
}

// Waits until `done` holds, for at most `limit`; whether it came.
template <class Check>
bool comes_within(std::chrono::milliseconds limit, Check done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Where the endpoint's connections run: on strands of a context that three threads run, or each on
// one of a runtime's lanes, as the program runs them.
enum class Placement { strands, lanes };

class Endpoint : public ::testing::TestWithParam<Placement> {
 protected:
  void start(TransportSettings settings = {}) {
    auto listener = GetParam() == Placement::lanes
                        ? bind_loopback(runtime_.executor(), [this] { return runtime_.lane(); })
                        : bind_loopback(io_.get_executor());
    ASSERT_TRUE(listener) << listener.error();
    port_ = listener->port;
    token_ = generate_bearer_token();
    settings.on_stopped = [this] { stopped_.set_value(); };
    signal_ = serve_agent_endpoint(std::move(*listener), expected_authorization(token_), std::move(settings),
                                   [gate = gate_] { return std::make_shared<TestHandler>(gate); });
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    if (signal_) {
      signal_->fire();
      stopped_.get_future().wait();
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string post(const std::string& body, const std::string& extra = "") const {
    return mcp_post(port_, token_, body, extra);
  }
  // A raw request to `target` with the given header lines (each ending in "\r\n").
  std::string raw(const std::string& method, const std::string& target, const std::string& headers,
                  const std::string& body = "") const {
    return method + " " + target + " HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  std::string initialize_body(const std::string& version = "2025-06-18") const {
    return json{{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "initialize"},
                {"params", {{"protocolVersion", version}, {"capabilities", json::object()},
                            {"clientInfo", {{"name", "test"}, {"version", "1"}}}}}}
        .dump();
  }
  std::string new_session() {
    const auto reply = http_exchange(port_, post(initialize_body()));
    return reply.header("mcp-session-id").value_or("");
  }
  std::string list_in(const std::string& session) const {
    return post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", "Mcp-Session-Id: " + session + "\r\n");
  }
  std::string call_in(const std::string& session, const std::string& tool) const {
    return post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":")" + tool + "\"}}",
                "Mcp-Session-Id: " + session + "\r\n");
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  fw::Runtime runtime_{2};
  std::shared_ptr<ShutdownSignal> signal_;
  std::promise<void> stopped_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::uint16_t port_ = 0;
  std::string token_;
};

// The answers themselves are judged on values (http_rules_test); here each way a refusal leaves the
// connection reaches a real client: ended with the answer, or kept for the next request.
TEST_P(Endpoint, RefusalsReachTheClientAndEndOrKeepItsConnection) {
  start();
  const std::string session = new_session();
  ASSERT_EQ(session.size(), 32u);
  const std::string auth = "Authorization: Bearer " + token_ + "\r\n";
  const std::string host = "Host: " + this->host() + "\r\n";
  const std::string mcp_headers = "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  struct Case {
    const char* what;
    std::string request;
    unsigned status;
    std::string body;
    bool kept;
  };
  const std::string bearer = "missing or wrong bearer token";
  const Case cases[] = {
      {"no token", raw("POST", "/mcp", host + mcp_headers, list), 401, bearer, false},
      {"control byte", raw("POST", "/mcp", "Authorization: Bearer " + token_.substr(1) + "\x01\r\n" + host, list), 401,
       bearer, false},
      {"oversized body", post(std::string(4 * 1024 * 1024 + 1, ' ')), 413,
       "Payload Too Large: request body exceeds 4194304 bytes", false},
      {"trailing slash", raw("POST", "/mcp/", auth + host + mcp_headers, list), 404, "", true},
      {"put", raw("PUT", "/mcp", auth + host, "{}"), 405, "Method Not Allowed", true},
      {"missing session", post(list), 400, "Bad Request: Session ID is required", true},
  };
  for (const auto& c : cases) {
    HttpConnection connection(port_);
    const auto reply = connection.exchange(c.request);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.body, c.body) << c.what;
    EXPECT_EQ(reply.header("content-type"), std::nullopt) << c.what;
    EXPECT_EQ(reply.header("www-authenticate"), std::nullopt) << c.what;
    if (c.status == 405) {
      EXPECT_EQ(reply.header("allow"), "POST, DELETE") << c.what;
    }
    if (c.kept) {
      EXPECT_EQ(connection.exchange(list_in(session)).status, 200u) << c.what;
    } else {
      EXPECT_EQ(reply.header("connection"), "close") << c.what;
      EXPECT_TRUE(connection.closed_within(5s)) << c.what;
    }
  }
}

TEST_P(Endpoint, InitializeAnswersAreGoldenForEachRequestedVersion) {
  start();
  std::ifstream file(VELQUIN_MCP_GOLDEN_DIR "/initialize_result.json", std::ios::binary);
  std::stringstream golden_text;
  golden_text << file.rdbuf();
  const std::pair<std::string, std::string> versions[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"latest", "2025-11-25"}};
  for (const auto& [requested, agreed] : versions) {
    const auto reply = http_exchange(port_, post(initialize_body(requested)));
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-type"), "text/event-stream");
    ASSERT_EQ(reply.data_lines().size(), 1u);
    std::string expected = golden_text.str();
    expected.replace(expected.find("{VERSION}"), 9, agreed);
    expected.replace(expected.find("{WEBAPP_ROOT}"), 13, webapp_root_text());
    EXPECT_EQ(reply.data_lines()[0], R"({"jsonrpc":"2.0","id":1,"result":)" + expected + "}") << requested;
    EXPECT_THAT(reply.body, ::testing::StartsWith("retry: 3000\n\n"));
  }
}

TEST_P(Endpoint, SessionsCarryRequestsUntilDeletedOrPushedOut) {
  TransportSettings settings;
  settings.max_sessions = 2;
  start(settings);
  const auto first = new_session();
  const auto second = new_session();
  ASSERT_NE(first, second);
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  HttpConnection connection(port_);  // one kept-alive connection for all of them
  auto reply = connection.exchange(post(list, "Mcp-Session-Id: " + first + "\r\n"));
  ASSERT_EQ(reply.status, 200u);
  ASSERT_EQ(reply.data_lines().size(), 1u);
  EXPECT_EQ(json::parse(reply.data_lines()[0])["result"]["tools"].size(), 7u);

  const auto note = connection.exchange(
      post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "Mcp-Session-Id: " + first + "\r\n"));
  EXPECT_EQ(note.status, 202u);
  EXPECT_EQ(note.body, "");

  new_session();  // the least recently used one, `second`, goes
  EXPECT_EQ(connection.exchange(post(list, "Mcp-Session-Id: " + second + "\r\n")).status, 404u);
  EXPECT_EQ(connection.exchange(post(list, "Mcp-Session-Id: " + first + "\r\n")).status, 200u);

  const auto remove = "DELETE /mcp HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + token_ +
                      "\r\nMcp-Session-Id: " + first + "\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(connection.exchange(remove).status, 200u);
  EXPECT_EQ(connection.exchange(remove).status, 404u);
  EXPECT_EQ(connection.exchange(post(list, "Mcp-Session-Id: " + first + "\r\n")).status, 404u);
}

TEST_P(Endpoint, KeepAliveCommentsFlowWhileARequestRuns) {
  TransportSettings settings;
  settings.keep_alive = std::chrono::milliseconds(20);
  start(settings);
  const auto session = new_session();
  HttpConnection connection(port_);
  connection.send(post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"wait"}})",
                       "Mcp-Session-Id: " + session + "\r\n"));
  gate_->entered.get_future().wait();
  connection.read_until(": keep-alive\n\n");
  gate_->open();
  const auto reply = connection.receive();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("transfer-encoding"), "chunked");
  EXPECT_THAT(reply.body, ::testing::StartsWith("retry: 3000\n\n: keep-alive\n\n"));
  ASSERT_EQ(reply.data_lines().size(), 1u);
  EXPECT_EQ(reply.data_lines()[0],
            R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"wait"}],"isError":false}})");
}

TEST_P(Endpoint, HandlerFinishesWhenItsClientHasGone) {
  start();
  const auto session = new_session();
  const int before = TestHandler::finished;
  {
    HttpConnection connection(port_);
    connection.send(post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"wait"}})",
                         "Mcp-Session-Id: " + session + "\r\n"));
    gate_->entered.get_future().wait();
  }  // the client hangs up while the call waits
  gate_->open();
  signal_->fire();
  stopped_.get_future().wait();
  signal_.reset();
  EXPECT_EQ(TestHandler::finished, before + 1);
}

TEST_P(Endpoint, ShutdownClosesThePortWhileARunningRequestFinishes) {
  start();
  const auto session = new_session();
  HttpConnection idle(port_);  // an idle kept-alive connection is closed at once
  HttpConnection busy(port_);
  busy.send(post(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"wait"}})",
                 "Mcp-Session-Id: " + session + "\r\n"));
  gate_->entered.get_future().wait();
  signal_->fire();
  EXPECT_TRUE(idle.closed_by_peer());
  // The listener goes with the signal: a new connection is refused.
  for (;;) {
    boost::system::error_code ec;
    asio::io_context io;
    asio::ip::tcp::socket probe(io);
    probe.connect({asio::ip::make_address_v4("127.0.0.1"), port_}, ec);
    if (ec) break;
    std::this_thread::yield();
  }
  gate_->open();
  const auto reply = busy.receive();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("connection"), "close");
  ASSERT_EQ(reply.data_lines().size(), 1u);
  EXPECT_THAT(reply.data_lines()[0], ::testing::HasSubstr(R"("id":4)"));
  EXPECT_TRUE(busy.closed_by_peer());
  stopped_.get_future().wait();
  signal_.reset();
}

TEST_P(Endpoint, IdleAndStalledConnectionsAreClosedAtTheirDeadlines) {
  TransportSettings settings;
  settings.idle_timeout = 300ms;
  settings.header_timeout = 300ms;
  settings.body_timeout = 300ms;
  start(settings);
  const std::string request = list_in(new_session());
  struct Case {
    const char* what;
    std::string sent;
  };
  const Case cases[] = {
      {"nothing sent", ""},
      {"half a header", request.substr(0, 40)},
      {"a body cut short", request.substr(0, request.size() - 10)},
  };
  for (const auto& c : cases) {
    HttpConnection connection(port_);
    if (!c.sent.empty()) connection.send(c.sent);
    EXPECT_EQ(connection.closed_within(5s), 0u) << c.what;
  }
  HttpConnection kept(port_);
  EXPECT_EQ(kept.exchange(request).status, 200u);
  EXPECT_EQ(kept.closed_within(5s), 0u) << "between requests";
}

TEST_P(Endpoint, ConnectionsBeyondTheCapMakeRoomOrAreRefused) {
  TransportSettings settings;
  settings.max_connections = 3;
  start(settings);
  // The session is opened on a connection that stays open, so that every connection the server
  // counts is one this test holds (a closed one may be counted until the server sees its end).
  HttpConnection opener(port_);
  const auto opened = opener.exchange(post(initialize_body()));
  const std::string request = list_in(opened.header("mcp-session-id").value_or(""));
  // Connections that send nothing fill the cap; a new client pushes out the oldest of them.
  std::vector<std::unique_ptr<HttpConnection>> silent;
  for (int i = 0; i < 2; ++i) silent.push_back(std::make_unique<HttpConnection>(port_));
  HttpConnection client(port_);
  EXPECT_EQ(client.exchange(request).status, 200u);
  EXPECT_EQ(silent[0]->closed_within(5s), 0u);
  // Connections that proved their token are kept: with three of them open, a fourth is refused.
  EXPECT_EQ(silent[1]->exchange(request).status, 200u);
  HttpConnection refused(port_);
  const auto answer = refused.exchange(request);
  EXPECT_EQ(answer.status, 503u);
  EXPECT_EQ(answer.body, "Service Unavailable: too many open connections");
  EXPECT_EQ(answer.header("connection"), "close");
  EXPECT_TRUE(refused.closed_within(5s));
  EXPECT_EQ(client.exchange(request).status, 200u);
  EXPECT_EQ(opener.exchange(request).status, 200u);
  // Room comes back when one of them goes: once the server has closed its end, the count follows.
  const auto gone = silent[1]->local_port();
  silent[1].reset();
  ASSERT_TRUE(comes_within(30s, [&] { return !server_holds(port_, gone); })) << "the server never saw it go";
  unsigned status = 0;
  ASSERT_TRUE(comes_within(30s, [&] { return (status = http_exchange(port_, request).status) == 200; }))
      << "last status " << status;
}

TEST_P(Endpoint, ATokenlessRequestIsRefusedOnItsHeaderAlone) {
  start();
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: " + host() +
                           "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
  struct Case {
    const char* what;
    std::string sent;
  };
  const Case cases[] = {
      // The header promises the largest body, none of which is ever sent.
      {"no token, body never sent", head + "Content-Length: 4194304\r\n\r\n"},
      {"wrong token, body sent", head + "Authorization: Bearer " + std::string(64, '0') +
                                     "\r\nContent-Length: 2\r\n\r\n{}"},
  };
  for (const auto& c : cases) {
    HttpConnection connection(port_);
    connection.send(c.sent);
    ASSERT_TRUE(connection.readable_within(5s)) << c.what;
    const auto reply = connection.receive();
    EXPECT_EQ(reply.status, 401u) << c.what;
    EXPECT_EQ(reply.body, "missing or wrong bearer token") << c.what;
    EXPECT_EQ(reply.header("connection"), "close") << c.what;
    EXPECT_TRUE(connection.closed_within(5s)) << c.what;
  }
}

TEST_P(Endpoint, ConnectionsRefusedForWantOfTheTokenMakeRoomFirst) {
  TransportSettings settings;
  settings.max_connections = 3;
  start(settings);
  // Each fills a place of the cap: refused on a header that promises a body it never sends, and
  // never reading again.
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: " + host() +
                           "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
  const std::string body_promised = "Content-Length: 100000000\r\n\r\n";
  const std::string refused_heads[] = {
      head + "Authorization: Bearer " + std::string(64, '0') + "\r\n" + body_promised,
      head + body_promised,
      head + "Authorization: Bearer " + token_.substr(1) + "\xC3\r\n" + body_promised,
  };
  std::vector<std::unique_ptr<HttpConnection>> refused;
  for (const auto& sent : refused_heads) {
    refused.push_back(std::make_unique<HttpConnection>(port_));
    refused.back()->send(sent);
    ASSERT_TRUE(refused.back()->readable_within(5s));
    EXPECT_EQ(refused.back()->receive().status, 401u);
  }
  // New clients with the token each find a place, on connections they keep.
  std::vector<std::unique_ptr<HttpConnection>> clients;
  for (std::size_t i = 0; i < std::size(refused_heads); ++i) {
    clients.push_back(std::make_unique<HttpConnection>(port_));
    EXPECT_EQ(clients.back()->exchange(post(initialize_body())).status, 200u) << "client " << i;
  }
  for (auto& connection : refused) EXPECT_TRUE(connection->closed_within(5s));
}

TEST_P(Endpoint, AClientThatDoesNotReadItsAnswerIsClosed) {
  TransportSettings settings;
  settings.write_timeout = 300ms;
  start(settings);
  HttpConnection connection(port_, 64 * 1024);
  connection.send(call_in(new_session(), "big"));
  // Once the answer has begun, the buffers between the two fill and the server's write waits.
  ASSERT_TRUE(connection.readable_within(30s));
  // Not read meanwhile: the server gives up on the write and closes its end.
  ASSERT_TRUE(comes_within(60s, [&] { return !server_holds(port_, connection.local_port()); }));
  // What the buffers held arrives, then the end: far less than the answer.
  const auto read = connection.closed_within(30s);
  ASSERT_TRUE(read);
  EXPECT_LT(*read, 32u * 1024 * 1024);
}

TEST_P(Endpoint, StopEndsWithinItsGraceWhateverClientsDo) {
  TransportSettings settings;
  settings.stop_grace = 500ms;
  start(settings);
  const auto session = new_session();
  HttpConnection never_reads(port_, 64 * 1024);
  never_reads.send(call_in(session, "big"));
  // The stop must find this answer being written: it is made first, which takes seconds in a
  // sanitizer build.
  ASSERT_TRUE(never_reads.readable_within(60s));
  HttpConnection waiting(port_);  // its call waits at a gate that never opens
  waiting.send(call_in(session, "wait"));
  gate_->entered.get_future().wait();
  HttpConnection half_header(port_);
  half_header.send("POST /mcp HTTP/1.1\r\n");
  HttpConnection silent(port_);
  // The stop finds both taken in (the accepting and the stop take turns on one strand).
  ASSERT_TRUE(comes_within(30s, [&] {
    return server_holds(port_, half_header.local_port()) && server_holds(port_, silent.local_port());
  }));
  signal_->fire();
  // Without the grace, the stop would wait for the gate for ever and for the write its 30 s: an end
  // well before that is the grace's, on whatever machine.
  EXPECT_EQ(stopped_.get_future().wait_for(10s), std::future_status::ready);
  signal_.reset();
  for (auto* connection : {&never_reads, &waiting, &half_header, &silent}) EXPECT_TRUE(connection->closed_within(10s));
}

// No program the desktop starts may hold the listener or a client's connection.
TEST_P(Endpoint, ItsSocketsAreClosedOnExec) {
  start();
  HttpConnection client(port_);
  EXPECT_EQ(client.exchange(post(initialize_body())).status, 200u);
  std::size_t checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) != port_) continue;  // the listener and the server's end of connections
    ++checked;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  }
  EXPECT_GE(checked, 2u);
}

// A connection chosen to make room whose whole request has already arrived is served before it
// goes: the time its thread takes to come to it loses nothing the client sent. The connections run
// on a context that only starts when both have been counted in, as a thread busy elsewhere would.
TEST(EndpointRoom, ARequestThatHasArrivedIsServedByTheConnectionChosenToGo) {
  asio::io_context accepting;
  asio::io_context held;
  auto accepting_work = asio::make_work_guard(accepting);
  auto held_work = asio::make_work_guard(held);
  auto listener =
      bind_loopback(accepting.get_executor(), [&held] { return asio::any_io_executor(held.get_executor()); });
  ASSERT_TRUE(listener) << listener.error();
  const auto port = listener->port;
  const auto token = generate_bearer_token();
  TransportSettings settings;
  settings.max_connections = 1;
  std::promise<void> stopped;
  settings.on_stopped = [&stopped] { stopped.set_value(); };
  auto signal = serve_agent_endpoint(std::move(*listener), expected_authorization(token), std::move(settings),
                                     [] { return std::make_shared<TestHandler>(std::make_shared<Gate>()); });
  // The accepting runs here until a connection is taken in: its accepting and its counting in are
  // one step, so once its end is held here, it is counted.
  const auto take_in = [&](const HttpConnection& connection) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!server_holds(port, connection.local_port()) && std::chrono::steady_clock::now() < deadline) {
      accepting.run_one_for(10ms);
    }
    return server_holds(port, connection.local_port());
  };

  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
      R"("clientInfo":{"name":"test","version":"1"}}})";
  HttpConnection first(port);
  first.send(mcp_post(port, token, initialize));
  ASSERT_TRUE(take_in(first));  // counted in; its request waits in the socket
  HttpConnection second(port);  // beyond the cap: the first is chosen to make room
  ASSERT_TRUE(take_in(second));
  std::thread acceptor([&accepting] { accepting.run(); });
  std::thread connections([&held] { held.run(); });

  const auto reply = [&first]() -> std::optional<HttpReply> {
    try {
      if (first.readable_within(5s)) return first.receive();
    } catch (const std::exception&) {
    }
    return std::nullopt;  // closed unanswered
  }();
  EXPECT_TRUE(reply && reply->status == 200 && reply->header("mcp-session-id"))
      << "the request that had arrived was lost";
  if (reply) {
    EXPECT_TRUE(first.closed_within(5s)) << "it still goes once its request is answered";
  }
  EXPECT_EQ(second.exchange(mcp_post(port, token, initialize)).status, 200u);

  signal->fire();
  stopped.get_future().wait();
  accepting_work.reset();
  held_work.reset();
  accepting.stop();
  held.stop();
  acceptor.join();
  connections.join();
}

INSTANTIATE_TEST_SUITE_P(Placements, Endpoint, ::testing::Values(Placement::strands, Placement::lanes),
                         [](const ::testing::TestParamInfo<Placement>& info) {
                           return std::string(info.param == Placement::lanes ? "lanes" : "strands");
                         });

}  // namespace
}  // namespace velquin::mcp
