#include "scripted_server.hpp"

#include <mutex>
#include <thread>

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

namespace velquin::bridge::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::string session_line(const std::string& session_header) {
  return session_header.empty() ? std::string() : "Mcp-Session-Id: " + session_header + "\r\n";
}

}  // namespace

Step sse(const std::string& body, const std::string& session_header, Step::After after) {
  return Step{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n" + session_line(session_header) +
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
              after};
}

Step sse_then_go_away(const std::string& body) {
  return Step{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" + body,
              Step::After::go_away};
}

Step plain(const std::string& status, const std::string& body, const std::string& session_header) {
  return Step{"HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\n" + session_line(session_header) +
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
              Step::After::keep_open};
}

Step drop() { return Step{{}, Step::After::close_connection}; }

struct ScriptedServer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  unsigned short port = acceptor.local_endpoint().port();
  std::vector<Step> script;
  std::size_t next_step = 0;
  mutable std::mutex mutex;
  std::vector<RecordedRequest> requests;
  std::thread thread;

  Step take_step(RecordedRequest request) {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(request));
    if (next_step < script.size()) return script[next_step++];
    return Step{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", Step::After::keep_open};
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [ec, n] = co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      RecordedRequest recorded{std::string(request.method_string()), std::string(request.target()), {},
                               request.body()};
      for (const auto& field : request)
        recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      const Step step = take_step(std::move(recorded));
      if (!step.reply.empty()) {
        auto [write_ec, written] =
            co_await asio::async_write(socket, asio::buffer(step.reply), asio::as_tuple(asio::use_awaitable));
        if (write_ec) co_return;
      }
      if (step.after == Step::After::go_away) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
      }
      if (step.after != Step::After::keep_open) co_return;  // the socket closes as it goes out of scope
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

ScriptedServer::ScriptedServer(std::vector<Step> script) : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  state_->thread = std::thread([state = state_] { state->io.run(); });
}

ScriptedServer::~ScriptedServer() {
  state_->io.stop();
  state_->thread.join();
}

unsigned short ScriptedServer::port() const { return state_->port; }

std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace velquin::bridge::testing
