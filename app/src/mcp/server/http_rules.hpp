// What the loopback endpoint answers, decided without I/O: the admission of a request's header (the
// bearer token, the one route `/mcp`, Host, Origin, methods, media types, the protocol version and
// the body limit), then what an admitted request comes to (an answer, or a run of its session's
// handler), and the answers' HTTP form. The connection only reads, writes and keeps its deadlines;
// every status, text and header a client sees is made here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "mcp/server/protection.hpp"
#include "mcp/server/sessions.hpp"

namespace velquin::mcp {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

inline constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
inline constexpr std::string_view kProtocolVersionHeader = "MCP-Protocol-Version";
// The largest request header; beyond it the request is answered 431.
inline constexpr std::size_t kMaxRequestHeader = 64 * 1024;

// An answer outside the event stream: status, body and the headers of the program's own.
struct Answer {
  unsigned status = 200;
  std::string body;
  std::string content_type;  // none for the plain-text refusals
  std::vector<std::pair<std::string, std::string>> headers;
  bool operator==(const Answer&) const = default;
};

// What the rules know of the endpoint that serves them.
struct EndpointRules {
  std::string_view expected_authorization;  // "Bearer {token}"
  std::uint16_t port = 0;                   // the bound port
  std::size_t max_body = 4 * 1024 * 1024;
};

// How the request's header frames its body.
struct BodyFraming {
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
};

// What happens to the body of a request whose header has been judged.
enum class BodyStep {
  // Left unread: the answer ends the connection, which then lingers over what may still arrive.
  leave,
  read,                // read (within the body limit) before the answer
  continue_then_read,  // the client waits for "100 Continue" before it sends the body
};

// The judgement of a request's header, before any of its body is read.
struct HeadVerdict {
  // Whether the request carried the bearer token. When not, nothing more of it is looked at: its
  // body is left and the connection ends with the answer.
  bool token_proved = true;
  std::optional<Answer> refusal;  // sent once the body step is done; none: the request goes on
  BodyStep body = BodyStep::read;
  bool operator==(const HeadVerdict&) const = default;
};

// The checks of a whole header, in their order: the bearer token, then the admission of the request
// (path, Host, Origin, method, Accept and Content-Type, protocol version), then the body limit.
HeadVerdict judge_head(const HttpRequest& head, BodyFraming framing, const EndpointRules& rules);

// The answer to a body that grows past the limit while it is read.
Answer body_too_large(std::size_t max_body);

// The answer to a request whose header could not be read, or none when the client only went away.
std::optional<Answer> unreadable_head_answer(const boost::system::error_code& ec);

// A request that runs: the session's handler answers `message` on an event stream.
struct RunRequest {
  std::shared_ptr<McpSession> session;
  nlohmann::json message;
  bool initialize = false;  // the answer names the new session
};

// What an admitted DELETE or POST with its whole body comes to. It opens, finds or ends sessions in
// the store as the request asks.
std::variant<Answer, RunRequest> decide_request(const HttpRequest& request, SessionStore& sessions);

// The HTTP form of an answer.
HttpResponse render(Answer answer, unsigned version, bool keep_alive);

// The answer of a request run whose reply is ready before the stream had to be opened: the retry
// hint and the one event. `session_id` (empty: none) names the session that an `initialize` opened.
Answer event_stream_answer(std::string_view payload, std::chrono::milliseconds retry, std::string_view session_id);

// The head of an event stream opened while a request runs, for its keep-alive comments; its body
// goes out in chunks: first `stream_opening`, then `kKeepAliveComment`s, last `event_field`.
boost::beast::http::response<boost::beast::http::empty_body> event_stream_head(unsigned version, bool keep_alive,
                                                                                std::string_view session_id);
std::string stream_opening(std::chrono::milliseconds retry);
inline constexpr std::string_view kKeepAliveComment = ": keep-alive\n\n";
std::string event_field(std::string_view payload);

// The bytes that answer a connection beyond the cap, before any of its request is read.
std::string too_many_connections_answer();

}  // namespace velquin::mcp
