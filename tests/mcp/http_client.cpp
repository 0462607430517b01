/*
 * A small blocking HTTP client with which tests talk to a server on 127.0.0.1. A connection sends
 * raw request text and parses replies, and can also wait for data or for the server to close.
 * Bytes read too far stay in one buffer shared by receive, read_until, readable_within and
 * closed_within. Errors throw except where a method takes an error code.
 */
#include "http_client.hpp"

#include <poll.h>

#include <array>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

namespace velquin::mcp::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The name must be given in lower case, since receive stores names that way.
std::optional<std::string> HttpReply::header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// Collects the payloads of event-stream data lines, dropping one space after the colon: both
// "data: {}" and "data:{}" give "{}". A last line without a newline is taken too.
std::vector<std::string> HttpReply::data_lines() const {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < body.size()) {
    auto end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    const auto line = body.substr(start, end - start);
    if (line.rfind("data:", 0) == 0) {
      auto payload = line.substr(5);
      if (!payload.empty() && payload.front() == ' ') payload.erase(0, 1);
      out.push_back(payload);
    }
    start = end + 1;
  }
  return out;
}

HttpConnection::HttpConnection(std::uint16_t port, int receive_buffer) : socket_(io_) {
  socket_.open(asio::ip::tcp::v4());
  // Set before connecting, because TCP settles its window scaling in the handshake. 0 keeps the
  // system default.
  if (receive_buffer > 0) socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  socket_.connect({asio::ip::make_address_v4("127.0.0.1"), port});
}

void HttpConnection::send(const std::string& raw) { asio::write(socket_, asio::buffer(raw)); }

HttpReply HttpConnection::receive() {
  http::response_parser<http::string_body> parser;
  // Beast's default limit for a response body is 8 MiB; larger replies would fail to parse.
  parser.body_limit(64 * 1024 * 1024);
  http::read(socket_, buffer_, parser);
  const auto& response = parser.get();
  HttpReply reply;
  reply.status = response.result_int();
  reply.body = response.body();
  for (const auto& field : response) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers.emplace(name, std::string(field.value()));
  }
  return reply;
}

// Blocks until a byte or the end arrives. A byte that does arrive is consumed and lost to receive,
// and data already in buffer_ is not looked at.
bool HttpConnection::closed_by_peer() {
  boost::system::error_code ec;
  char byte;
  socket_.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

bool HttpConnection::readable_within(std::chrono::milliseconds limit) {
  // poll sees only what is still in the socket, not bytes already moved to buffer_.
  if (buffer_.size() > 0) return true;
  pollfd ready{socket_.native_handle(), POLLIN, 0};
  return ::poll(&ready, 1, static_cast<int>(limit.count())) > 0;
}

// Gives the number of unread bytes up to the close, or nothing on a time-out or other error: 100
// bytes in the buffer and 300 more before the end give 400. The data itself is thrown away.
std::optional<std::size_t> HttpConnection::closed_within(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t read = buffer_.size();
  buffer_.consume(buffer_.size());
  for (;;) {
    // Worked out anew each turn, so a server that keeps sending can't stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    std::array<char, 64 * 1024> sink{};
    boost::system::error_code ec;
    read += socket_.read_some(asio::buffer(sink), ec);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return read;
    if (ec) return std::nullopt;
  }
}

void HttpConnection::read_until(const std::string& text) {
  // Reads into the same buffer the reply parser uses, so nothing is lost for receive().
  for (;;) {
    const auto data = buffer_.data();
    // Made again on each turn, since prepare may move the buffer. Searching all of it also finds
    // text split over two reads.
    const std::string_view seen(static_cast<const char*>(data.data()), data.size());
    if (seen.find(text) != std::string_view::npos) return;
    const auto n = socket_.read_some(buffer_.prepare(4096));
    buffer_.commit(n);
  }
}

HttpReply http_exchange(std::uint16_t port, const std::string& raw) {
  HttpConnection connection(port);
  return connection.exchange(raw);
}

// extra must be whole header lines, each ending in \r\n, or empty; otherwise it would run into
// Content-Length.
std::string mcp_post(std::uint16_t port, const std::string& token, const std::string& body, const std::string& extra) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool port_answers(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  return !ec;
}

}  // namespace velquin::mcp::testing
