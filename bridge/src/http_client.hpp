// The bridge's one HTTP client: POSTs of JSON-RPC lines to the endpoint over a kept-alive
// connection, with no time limits and never through a proxy.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velquin::bridge {

struct Reply {
  long status = 0;  // of the final answer
  // The first mcp-session-id header of the reply when its value is visible ASCII and tabs only.
  std::optional<std::string> session_id;
  // The whole body, or empty when it could not be read to its end.
  std::string body;
};

class HttpClient {
 public:
  // Fails (with the library's text) only when the HTTP library cannot make a client.
  static std::expected<HttpClient, std::string> create();

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // One POST of `body` to `url` with the headers Authorization "Bearer {token}", Content-Type,
  // Accept and, when given, Mcp-Session-Id, in that order. The error is the one-line description
  // of a request that could not be built ("builder error…") or sent, or whose reply head could not
  // be read ("error sending request for url (…)").
  std::expected<Reply, std::string> post(std::string_view url, std::string_view token,
                                         const std::optional<std::string>& session_id, std::string_view body);

 private:
  struct Handle;
  explicit HttpClient(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// True when every byte may stand in a header value sent: no control character but TAB, no DEL.
bool is_sendable_header_value(std::string_view value);

}  // namespace velquin::bridge
