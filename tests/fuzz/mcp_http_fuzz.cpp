// The loopback endpoint of agent access as a client meets it: the bytes of one connection, whatever
// they are, go through the HTTP reading, the admission checks (token, path, Host, Origin, accepted
// types, protocol version, body limit) and the JSON-RPC framing of the transport without harm.
// Inputs write "@PORT@" where the bound port belongs and "@SESSION@" for the id of an MCP session
// the harness opened first; the token is the one below.
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "fuzz_input.hpp"
#include "mcp/server/transport.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view token = "5d41402abc4b2a76b9719d911017c5925d41402abc4b2a76b9719d911017c592";

class FixedTools : public velquin::mcp::ServerHandler {
 public:
  ordered_json list_tools() override { return {{"tools", ordered_json::array()}}; }
  asio::awaitable<std::expected<ordered_json, velquin::mcp::RpcError>> call_tool(std::string name, json) override {
    co_return std::unexpected(velquin::mcp::RpcError{velquin::mcp::kInvalidParams, "unknown tool: " + name});
  }
};

struct Server {
  asio::io_context io;
  std::uint16_t port = 0;
  std::shared_ptr<velquin::mcp::ShutdownSignal> signal;

  Server() {
    auto listener = velquin::mcp::bind_loopback(io.get_executor());
    if (!listener) velquin::fuzz::broken("the endpoint binds", listener.error());
    port = listener->port;
    velquin::mcp::TransportSettings settings;
    settings.port = port;
    settings.max_body = 64 * 1024;  // small enough for the fuzzer to reach it
    signal = velquin::mcp::serve_agent_endpoint(std::move(*listener), "Bearer " + std::string(token), settings,
                                                [] { return std::make_shared<FixedTools>(); });
  }
};

// Sends the bytes on a fresh connection, ends the sending side and reads until the server closes,
// for at most a second.
asio::awaitable<void> exchange(std::uint16_t port, std::string bytes, std::string& reply, bool& done) {
  auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<tcp::socket>(executor);
  auto deadline = std::make_shared<asio::steady_timer>(executor, std::chrono::seconds(1));
  deadline->async_wait([socket](boost::system::error_code ec) {
    if (!ec) socket->close(ec);
  });
  auto [connect_ec] = co_await socket->async_connect({asio::ip::address_v4::loopback(), port}, use_tuple);
  if (!connect_ec) {
    // The server may answer and close before it has read every byte: its answer is read either way.
    (void)co_await asio::async_write(*socket, asio::buffer(bytes), use_tuple);
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_send, ignored);
    char sink[16 * 1024];
    for (;;) {
      auto [read_ec, n] = co_await socket->async_read_some(asio::buffer(sink), use_tuple);
      if (read_ec) break;
      reply.append(sink, n);
    }
  }
  deadline->cancel();
  done = true;
}

std::string send(Server& server, std::string bytes) {
  std::string reply;
  bool done = false;
  asio::co_spawn(server.io, exchange(server.port, std::move(bytes), reply, done), asio::detached);
  while (!done) server.io.run_one();
  return reply;
}

void fill_in(std::string& bytes, std::string_view name, const std::string& value) {
  for (auto at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + value.size()))
    bytes.replace(at, name.size(), value);
}

// The session the inputs name: opened once, and again when it was dropped from the store.
std::string session(Server& server) {
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"fuzz","version":"1"}}})";
  const std::string reply = send(server, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
                                             "\r\nAuthorization: Bearer " + std::string(token) +
                                             "\r\nContent-Type: application/json\r\nAccept: application/json, "
                                             "text/event-stream\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\n\r\n" + body);
  constexpr std::string_view header = "Mcp-Session-Id: ";
  const auto at = reply.find(header);
  if (at == std::string::npos) velquin::fuzz::broken("initialize opens a session", reply);
  return reply.substr(at + header.size(), reply.find("\r\n", at) - at - header.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server server;
  static std::string id = session(server);
  std::string bytes(velquin::fuzz::as_text(data, size));
  fill_in(bytes, "@PORT@", std::to_string(server.port));
  fill_in(bytes, "@SESSION@", id);
  const std::string reply = send(server, std::move(bytes));
  if (reply.find("404 Not Found\r\n") != std::string::npos && reply.find("Session not found") != std::string::npos)
    id = session(server);
  return 0;
}
