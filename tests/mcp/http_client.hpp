// A plain HTTP/1.1 client for the tests: requests are written as raw text, so that a test can send
// what a well-behaved client never would (two Authorization headers, bytes above 126, no Host).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace velquin::mcp::testing {

struct HttpReply {
  unsigned status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names, first value

  std::optional<std::string> header(const std::string& lower_name) const;
  // The payloads of the body's "data:" lines, in order.
  std::vector<std::string> data_lines() const;
};

// One kept-alive connection to 127.0.0.1:port.
class HttpConnection {
 public:
  // A `receive_buffer` in bytes keeps the system from growing the socket's buffer, so that a reply
  // larger than it cannot be taken in whole without being read.
  explicit HttpConnection(std::uint16_t port, int receive_buffer = 0);
  void send(const std::string& raw);
  HttpReply receive();  // one whole reply; throws when the connection ends first
  HttpReply exchange(const std::string& raw) {
    send(raw);
    return receive();
  }
  bool closed_by_peer();  // true when the server has closed the connection
  // Whether something arrives (or the connection ends) within `limit`; receive() then does not wait.
  bool readable_within(std::chrono::milliseconds limit);
  // Reads and drops what arrives until the server closes the connection, for at most `limit`: the
  // bytes read, or none when the connection was still open at the end.
  std::optional<std::size_t> closed_within(std::chrono::milliseconds limit);
  void read_until(const std::string& text);  // the reply so far holds `text`; receive() still sees it all
  // The port of this end, by which the server's end of the connection is known.
  std::uint16_t local_port() const { return socket_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// Whether anything accepts a connection at 127.0.0.1:port.
bool port_answers(std::uint16_t port);

// One request on a fresh connection.
HttpReply http_exchange(std::uint16_t port, const std::string& raw);

// A POST to /mcp with the usual headers; `extra` lines end in "\r\n".
std::string mcp_post(std::uint16_t port, const std::string& token, const std::string& body,
                     const std::string& extra = "");

}  // namespace velquin::mcp::testing
