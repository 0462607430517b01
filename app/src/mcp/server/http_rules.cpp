/*
 * Decides how the MCP endpoint answers a request, without touching a socket. judge_head comes
 * first and sees the header only: bearer token, then the admission checks, then the declared body
 * size, and it also says what to do with the body. Once the body is read, decide_request either
 * answers at once or returns a RunRequest with its session; it relies on judge_head having let
 * through only POST and DELETE. Sessions live in the SessionStore passed in. The remaining
 * functions turn an outcome into a response, an event stream or raw text.
 */
#include "mcp/server/http_rules.hpp"

#include <cctype>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "json/read.hpp"
#include "mcp/protocol/identity.hpp"

namespace velquin::mcp {
namespace {

namespace http = boost::beast::http;
using json = nlohmann::json;

// The view points into the request and must not outlive it. An absent field gives nothing, while a
// field with an empty value gives an empty view.
std::optional<std::string_view> first_field(const HttpRequest& request, std::string_view name) {
  const auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char above
    // 0x7F can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string lowered_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The path and, for an absolute-form target, the authority of the request target.
struct Target {
  std::string_view path;
  std::optional<std::string_view> authority;
};

Target split_target(std::string_view target) {
  Target out;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && iequals_ascii(target.substr(0, scheme.size()), scheme)) {
      const auto rest = target.substr(scheme.size());
      const auto slash = rest.find_first_of("/?#");
      out.authority = rest.substr(0, slash);
      target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      break;
    }
  }
  out.path = target.substr(0, target.find_first_of("?#"));
  return out;
}

bool accepts_json_and_events(const HttpRequest& request) {
  std::string accept;
  for (auto [it, end] = request.equal_range(http::field::accept); it != end; ++it) {
    accept += lowered_ascii(std::string_view(it->value().data(), it->value().size()));
    accept += ',';
  }
  return accept.find("application/json") != std::string::npos &&
         accept.find("text/event-stream") != std::string::npos;
}

bool is_json_content(const HttpRequest& request) {
  const auto value = first_field(request, "Content-Type");
  if (!value) return false;
  // Parameters are cut off first, so "application/json; charset=utf-8" passes.
  return iequals_ascii(trim_ows(value->substr(0, value->find(';'))), "application/json");
}

Answer plain(const Refusal& refusal) { return Answer{refusal.status, refusal.body, {}, {}}; }
Answer plain(unsigned status, std::string_view body) { return plain(Refusal{status, std::string(body)}); }

// The admission checks after the bearer token, in their order.
std::optional<Refusal> admit_request(const HttpRequest& request, std::uint16_t port) {
  const auto target = split_target(std::string_view(request.target().data(), request.target().size()));
  // The match is exact: "/mcp/" gets 404 as well.
  if (target.path != "/mcp") return Refusal{404, ""};
  // HTTP allows one Host line: with two, which one the server and a proxy in front would each
  // believe is anyone's guess.
  if (request.count(http::field::host) > 1) return Refusal{400, "Bad Request: Invalid Host header"};
  auto host = first_field(request, "Host");
  // The target's authority only stands in for a missing Host line; when both are present, Host is
  // the one checked.
  if (!host) host = target.authority;
  if (auto refusal = check_host(host, port)) return refusal;
  if (auto refusal = check_origin(first_field(request, "Origin"))) return refusal;
  // Only a POST carries a message, so a DELETE needs neither Accept nor Content-Type.
  if (request.method() == http::verb::post) {
    if (!accepts_json_and_events(request)) {
      return Refusal{406, "Not Acceptable: Client must accept both application/json and text/event-stream"};
    }
    if (!is_json_content(request)) {
      return Refusal{415, "Unsupported Media Type: Content-Type must be application/json"};
    }
  } else if (request.method() != http::verb::delete_) {
    // No stream of server-initiated messages is offered: the server never sends any.
    return Refusal{405, "Method Not Allowed"};
  }
  // A request without the version header is let through; only an unknown value is refused.
  if (const auto version = first_field(request, kProtocolVersionHeader);
      version && !is_known_protocol_version(*version)) {
    return Refusal{400, "Bad Request: Unsupported MCP-Protocol-Version: " + std::string(*version)};
  }
  return std::nullopt;
}

// What a POST body holds, as far as the transport cares.
enum class MessageKind { request, notification, response, invalid };

// With a method, a usable id makes a request and no id at all a notification. Without a method, a
// usable id plus a result or an error makes a response.
MessageKind classify_message(const json& message) {
  if (!message.is_object()) return MessageKind::invalid;
  const auto version = message.find("jsonrpc");
  // The version must be the string "2.0"; the number 2.0 does not match.
  if (version == message.end() || *version != "2.0") return MessageKind::invalid;
  const auto id = message.find("id");
  const bool has_id = id != message.end() && (id->is_string() || id->is_number_integer() || id->is_number_unsigned());
  const auto method = message.find("method");
  if (method != message.end()) {
    if (!method->is_string()) return MessageKind::invalid;
    // Tests for an absent id, not for !has_id: an id that is null or 1.5 must make the message
    // invalid, or a faulty request would be taken in as a notification and never answered.
    if (id == message.end()) return MessageKind::notification;
    return has_id ? MessageKind::request : MessageKind::invalid;
  }
  if (has_id && (message.contains("result") || message.contains("error"))) return MessageKind::response;
  return MessageKind::invalid;
}

std::string json_rpc_failure(int code, std::string_view message) {
  // json() is null, which JSON-RPC uses as the id when the request's own could not be determined.
  return rpc_error(json(), RpcError{code, std::string(message)}).dump();
}

Answer answer_delete(const HttpRequest& request, SessionStore& sessions) {
  const auto id = first_field(request, kSessionHeader);
  if (!id) return plain(400, "Bad Request: Session ID is required");
  if (!sessions.remove(*id)) return plain(404, "Not Found: Session not found");
  return Answer{};
}

// The body is judged before the session, so a malformed message gets 400 even with an unknown
// session id.
std::variant<Answer, RunRequest> decide_post(const HttpRequest& request, SessionStore& sessions) {
  json message = json_read::parse_or_discarded<json>(request.body());
  const auto kind = message.is_discarded() ? MessageKind::invalid : classify_message(message);
  if (kind == MessageKind::invalid) {
    const bool unparsable = message.is_discarded();
    return Answer{400,
                  unparsable ? json_rpc_failure(-32700, "Parse error") : json_rpc_failure(kInvalidRequest, "Invalid Request"),
                  "application/json", {}};
  }
  const auto id = first_field(request, kSessionHeader);
  // The kind is tested first because operator[] on a mutable object would insert a missing
  // "method". A notification named "initialize" does not count and opens no session.
  const bool initialize = kind == MessageKind::request && message["method"] == "initialize";
  std::shared_ptr<McpSession> session;
  if (id) {
    // An initialize that already carries a session id is looked up like other messages and creates
    // nothing; an unknown id gives 404.
    session = sessions.find(*id, kind == MessageKind::request && !initialize);
    if (!session) return plain(404, "Not Found: Session not found");
  } else if (initialize) {
    session = sessions.create();
  } else {
    return plain(400, "Bad Request: Session ID is required");
  }
  // Notifications and responses are taken in, not answered.
  if (kind != MessageKind::request) return Answer{202, {}, {}, {}};
  // Shared ownership keeps the session object alive for the run, even if the store lets go of it
  // meanwhile.
  return RunRequest{std::move(session), std::move(message), initialize};
}

}  // namespace

HeadVerdict judge_head(const HttpRequest& head, BodyFraming framing, const EndpointRules& rules) {
  // Judged on the header alone: nothing of a body is read or kept for a client that cannot prove
  // its token, and its connection ends with the answer.
  if (auto refusal = check_bearer_token(rules.expected_authorization, first_field(head, "Authorization"))) {
    return HeadVerdict{false, plain(*refusal), BodyStep::leave};
  }
  const bool expects_continue = [&] {
    const auto expect = first_field(head, "Expect");
    return expect && iequals_ascii(*expect, "100-continue");
  }();
  // A body of exactly max_body bytes is allowed. A chunked body declares no length, so it cannot
  // be found too large here.
  const bool too_large = framing.content_length && *framing.content_length > rules.max_body;
  const bool has_body = framing.chunked || (framing.content_length && *framing.content_length > 0);
  if (auto refusal = admit_request(head, rules.port)) {
    // A body the client has not sent yet, or one too large to take, is not waited for; a refused
    // request's body that is on its way is read, so that the connection can serve the next one.
    return HeadVerdict{true, plain(*refusal),
                       has_body && (expects_continue || too_large) ? BodyStep::leave : BodyStep::read};
  }
  // Comes after the admission checks, so an oversized body sent to a wrong path gets 404 and not
  // 413.
  if (too_large) return HeadVerdict{true, body_too_large(rules.max_body), BodyStep::leave};
  return HeadVerdict{true, std::nullopt, has_body && expects_continue ? BodyStep::continue_then_read : BodyStep::read};
}

Answer body_too_large(std::size_t max_body) {
  return plain(413, "Payload Too Large: request body exceeds " + std::to_string(max_body) + " bytes");
}

// Returns nothing when no answer should be sent: the error is not an HTTP parsing error, or the
// stream ended before a full header arrived.
std::optional<Answer> unreadable_head_answer(const boost::system::error_code& ec) {
  // The parser's category is taken from a sample error code, to tell malformed HTTP from failures
  // of the connection itself.
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
      ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return std::nullopt;
  }
  // A header value with bytes no header may carry cannot prove its token.
  if (ec == http::error::bad_value) return plain(401, "missing or wrong bearer token");
  if (ec == http::error::header_limit) return plain(431, "Request Header Fields Too Large");
  return plain(400, "Bad Request");
}

std::variant<Answer, RunRequest> decide_request(const HttpRequest& request, SessionStore& sessions) {
  if (request.method() == http::verb::delete_) return answer_delete(request, sessions);
  return decide_post(request, sessions);
}

HttpResponse render(Answer answer, unsigned version, bool keep_alive) {
  HttpResponse response{static_cast<http::status>(answer.status), version};
  if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
  if (answer.status == 405) response.set(http::field::allow, "POST, DELETE");
  // set replaces a field of the same name, so an answer's own headers win over those set above.
  for (auto& [name, value] : answer.headers) response.set(name, value);
  response.body() = std::move(answer.body);
  response.keep_alive(keep_alive);
  // Must follow the body assignment, since it derives the length header from the body.
  response.prepare_payload();
  return response;
}

// A retry of 1500 ms gives "retry: 1500" and a blank line, which tells an event-stream client how
// long to wait before reconnecting.
std::string stream_opening(std::chrono::milliseconds retry) { return "retry: " + std::to_string(retry.count()) + "\n\n"; }

// The payload must be a single line: a line break inside it would end the data field early. JSON
// dumped without indentation meets this, as breaks within strings are escaped.
std::string event_field(std::string_view payload) {
  std::string event = "data: ";
  event.append(payload);
  event += "\n\n";
  return event;
}

// The whole stream as one finished answer: the retry line and a single event form the body, so
// render can give it a length. An empty session id leaves the session header out.
Answer event_stream_answer(std::string_view payload, std::chrono::milliseconds retry, std::string_view session_id) {
  Answer answer{200, stream_opening(retry) + event_field(payload), "text/event-stream", {{"Cache-Control", "no-cache"}}};
  if (!session_id.empty()) answer.headers.emplace_back(kSessionHeader, session_id);
  return answer;
}

// Only the head of a stream whose events are written later. Its length is not known yet, hence the
// chunked encoding.
http::response<http::empty_body> event_stream_head(unsigned version, bool keep_alive, std::string_view session_id) {
  http::response<http::empty_body> head{http::status::ok, version};
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-cache");
  if (!session_id.empty()) head.set(kSessionHeader, session_id);
  head.keep_alive(keep_alive);
  head.chunked(true);
  return head;
}

// Complete response text, ready to be written as it stands. Content-Length is taken from `text`,
// so the wording can change without breaking the framing.
std::string too_many_connections_answer() {
  constexpr std::string_view text = "Service Unavailable: too many open connections";
  return "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\n\r\n" + std::string(text);
}

}  // namespace velquin::mcp
