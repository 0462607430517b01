// The endpoint's answers, decided on requests as values: each request is parsed from the text a
// client would send, judged as the connection judges it, and never meets a socket.
#include "mcp/server/http_rules.hpp"

#include <cctype>
#include <future>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/parser.hpp>
#include <gtest/gtest.h>

#include "mcp/server/protection.hpp"

namespace velquin::mcp {
namespace {

namespace http = boost::beast::http;
using nlohmann::json;
using nlohmann::ordered_json;

// Nothing listens on this port. It goes into the rules and into the Host header that `host()`
// writes, and the two must agree for a request to be admitted.
constexpr std::uint16_t kPort = 5123;

// A handler that answers at once and waits for nothing, so a run started in `judge` ends within
// one `io.run()`.
class EchoHandler : public ServerHandler {
 public:
  ordered_json list_tools() override { return ordered_json{{"tools", ordered_json::array()}}; }
  // The reply holds the tool's name and leaves the arguments aside, so a call of "echo" answers
  // with the text "echo" whatever was nested in its arguments.
  boost::asio::awaitable<std::expected<ordered_json, RpcError>> call_tool(std::string name, json) override {
    // The inner braces make an array of one object with two members. The ordered type keeps
    // "content" before "isError", which lets tests compare the dumped reply as plain text.
    co_return ordered_json{{"content", ordered_json::array({{{"type", "text"}, {"text", name}}})}, {"isError", false}};
  }
};

// What the endpoint makes of one request, sent whole.
struct Outcome {
  HttpResponse response;  // the answer; for a run, the one event's message is its body
  // True when no further request could follow on the connection: the header was unreadable, the
  // body was left or ran past the limit, or the client did not ask to keep the connection alive.
  bool ends_connection = false;
  // Set only when the request came to a run. Through it a test reaches the session that the run
  // belongs to.
  std::optional<RunRequest> run;
};

// Each test gets its own token and its own session store. Within a test the store lives on across
// calls of `judge`, so one request can open or end a session that a later one names, while each
// call parses with a fresh parser.
class HttpRules : public ::testing::Test {
 protected:
  // The request judged as a connection judges it: its header, then its body, then what it comes to.
  Outcome judge(const std::string& raw) {
    // The parser is not eager by default: the first `put` stops after the header even when the
    // body is in the same buffer. That gap is where `judge_head` gets its say.
    http::request_parser<http::string_body> parser;
    // Must be set before the first `put`. The case with 64 KiB of filler goes past it and comes
    // out as a 431.
    parser.header_limit(kMaxRequestHeader);
    // Beast's default limit for requests is 1 MB and is checked against Content-Length as the
    // header ends. Without lifting it, a large promised body would fail in the parser before
    // `judge_head` could choose the answer.
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    // `used` counts the bytes the header took; the body loop goes on from there.
    std::size_t used = parser.put(boost::asio::buffer(raw), ec);
    if (ec) {
      // A header that cannot be parsed never reaches the rules; its answer is chosen from the
      // parser's error alone. Should there be none, the expectation fails and an empty answer
      // stands in, so that the other rows of a table still run.
      auto answer = unreadable_head_answer(ec);
      EXPECT_TRUE(answer) << ec.message();
      // 11 is Beast's number for HTTP/1.1. The connection ends, since after a parse error nobody
      // can tell where the next request would begin.
      return Outcome{render(answer.value_or(Answer{}), 11, false), true, std::nullopt};
    }
    // `raw` has to hold the complete header; a text cut short would fail here or as a parser error
    // above.
    EXPECT_TRUE(parser.is_header_done());
    const auto length = parser.content_length();
    // The length is empty for a chunked body and for a request that states none; the second member
    // tells those two apart. Beast returns a Boost optional, hence the conversion.
    const BodyFraming framing{length ? std::optional<std::uint64_t>(*length) : std::nullopt, parser.chunked()};
    auto verdict = judge_head(parser.get(), framing, rules());
    // To leave a body implies a refusal, which is why it is read here without a check. The
    // connection has to end: unread body bytes would otherwise be taken for the start of the next
    // request.
    if (verdict.body == BodyStep::leave) return Outcome{render(*verdict.refusal, 11, false), true, std::nullopt};
    // What the request's version and Connection header ask for. Read before the body, and
    // withdrawn below if the body breaks the limit.
    bool keep_alive = parser.get().keep_alive();
    // From here the real limit counts. `judge_head` has already turned away a stated length beyond
    // it, but a chunked body states none and shows its size only as it is read.
    parser.body_limit(rules().max_body);
    // One `put` may take only part of what it is given, so the loop moves on by `used` until the
    // parser is done or fails. A request with Content-Length 0 is done with its header and skips
    // the loop.
    while (!parser.is_done() && !ec) {
      used += parser.put(boost::asio::buffer(raw.data() + used, raw.size() - used), ec);
    }
    if (ec) {
      // The limit is the one error a test may provoke here. A body shorter than its Content-Length
      // would fail this expectation.
      EXPECT_EQ(ec, http::error::body_limit);
      // A refusal already found in the header stays: 413 is given only to a request that had
      // nothing else against it.
      if (!verdict.refusal) verdict.refusal = body_too_large(rules().max_body);
      // The rest of the body is still unread, so the connection cannot carry another request.
      keep_alive = false;
    }
    // A refused request whose body was read to its end gets its answer only now, and the
    // connection may go on.
    if (verdict.refusal) return Outcome{render(*verdict.refusal, 11, keep_alive), !keep_alive, std::nullopt};
    // The session store comes in only here, after the header passed and the body is complete. This
    // call can change it: an initialize adds a session and a DELETE removes one.
    auto decision = decide_request(parser.get(), sessions_);
    // A notification, a response, a DELETE or an error in the message is answered outright and
    // leaves `run` empty.
    if (auto* answer = std::get_if<Answer>(&decision)) return Outcome{render(*answer, 11, keep_alive), !keep_alive, {}};
    auto& run = std::get<RunRequest>(decision);
    // The handler answers on a context of the test's own, as it would on the connection's.
    boost::asio::io_context io;
    // This only queues the coroutine on `io`; no part of it runs before `io.run()`. The future
    // carries its reply, or the exception it ended with.
    auto reply = boost::asio::co_spawn(io, answer_request(*run.session->handler, run.message, run.session->peer),
                                       boost::asio::use_future);
    // Runs the coroutine to its end on this thread and returns when no work is left, so the future
    // is ready below. Calling `get()` before this would wait for ever.
    io.run();
    const auto payload = reply.get().dump();
    // Only the answer to an initialize is given a session id; any other run passes an empty one,
    // which leaves the header out. Braced members are evaluated from left to right, so `run` is
    // still whole while the answer is rendered and is moved away last.
    return Outcome{render(event_stream_answer(payload, std::chrono::milliseconds(3000),
                                              run.initialize ? run.session->id : std::string()),
                          11, keep_alive),
                   !keep_alive, std::move(run)};
  }

  // The limit is 4 * 1024 * 1024 = 4,194,304 bytes, the number that the 413 text repeats.
  EndpointRules rules() const { return EndpointRules{expected_, kPort, 4 * 1024 * 1024}; }
  std::string host() const { return "127.0.0.1:" + std::to_string(kPort); }
  // Builds a whole request as text. Each line in `headers` must end in "\r\n", since
  // Content-Length is written straight after them.
  std::string raw(const std::string& method, const std::string& target, const std::string& headers,
                  const std::string& body = "") const {
    // The length is taken from the body itself, so it is right even for a request meant to be
    // refused: a PUT with "{}" carries "Content-Length: 2", a GET without a body "Content-Length:
    // 0".
    return method + " " + target + " HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  // A POST to /mcp with the usual headers; `extra` lines end in "\r\n".
  std::string post(const std::string& body, const std::string& extra = "") const {
    // `extra` follows a full set of good headers, so a test adds a session or a version with it,
    // while a request that lacks a header has to be built with `raw`.
    return raw("POST", "/mcp",
               "Host: " + host() + "\r\nAuthorization: Bearer " + token_ +
                   "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n" + extra,
               body);
  }
  // A complete initialize message with id 1, in two raw literals that the compiler joins into one
  // line of JSON.
  static std::string initialize_body() {
    return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
           R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})";
  }
  // Opens a session in the store directly, for tests that need a valid id but have nothing to say
  // about initialize.
  std::string new_session() { return sessions_.create()->id; }

  // Must be declared before `expected_`, which is computed from it; members are initialized in the
  // order of their declaration.
  std::string token_ = generate_bearer_token();
  // The full value that the Authorization header must have, scheme included, as `expected_ +
  // "\r\n"` after "Authorization: " shows further down.
  std::string expected_ = expected_authorization(token_);
  // The function makes a new EchoHandler on each call, so sessions do not share one.
  SessionStore sessions_{16, [] { return std::make_shared<EchoHandler>(); }};
};

// Gives nothing for a header that is absent, which an empty string could not tell from a header
// with an empty value. Beast compares names without regard to case. The value is copied, so it
// outlives the response.
std::optional<std::string> header_of(const HttpResponse& response, std::string_view name) {
  const auto it = response.find(name);
  if (it == response.end()) return std::nullopt;
  return std::string(it->value());
}

// Each row breaks an otherwise good request in one way, or in two to show which check comes first.
// The answer's status, text and headers are then compared in full.
TEST_F(HttpRules, AdmissionRefusalsCarryTheirStatusAndText) {
  const std::string session = new_session();
  const std::string auth = "Authorization: Bearer " + token_ + "\r\n";
  const std::string host = "Host: " + this->host() + "\r\n";
  const std::string port = std::to_string(kPort);
  const std::string mcp_headers = "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  const std::string with_session = "Mcp-Session-Id: " + session + "\r\n";
  std::string upper = token_;
  // `toupper` is defined only for values of an unsigned char, hence the inner cast.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    // Names the row in a failure message, as the loop over the table gives no other clue to it.
    const char* what;
    std::string request;
    unsigned status;
    std::string body;
  };
  const std::string bearer = "missing or wrong bearer token";
  // The pairs of faults fix the order of the checks: token, path, Host, Origin, then method, with
  // Accept before Content-Type. The protocol version goes before the body's size, and the size
  // before the session: the oversized body names no session and still gets 413. In the rows with a
  // control byte and a byte above 126, one character of the token is dropped and one byte added,
  // so the length stays right and only the content is wrong.
  const Case cases[] = {
      {"no token", raw("POST", "/mcp", host + mcp_headers, list), 401, bearer},
      {"lower-case scheme", raw("POST", "/mcp", "Authorization: bearer " + token_ + "\r\n" + host + mcp_headers, list), 401, bearer},
      {"two blanks", raw("POST", "/mcp", "Authorization: Bearer  " + token_ + "\r\n" + host + mcp_headers, list), 401, bearer},
      {"upper-case token", raw("POST", "/mcp", "Authorization: Bearer " + upper + "\r\n" + host + mcp_headers, list), 401, bearer},
      {"wrong first header", raw("POST", "/mcp", "Authorization: Bearer x\r\n" + auth + host + mcp_headers, list), 401, bearer},
      {"byte above 126", raw("POST", "/mcp", "Authorization: Bearer " + token_.substr(1) + "\xC3\r\n" + host, list), 401, bearer},
      {"control byte", raw("POST", "/mcp", "Authorization: Bearer " + token_.substr(1) + "\x01\r\n" + host, list), 401, bearer},
      {"wrong token and wrong host", raw("POST", "/mcp", "Authorization: Bearer x\r\nHost: localhost\r\n", list), 401, bearer},
      {"other path without token", raw("GET", "/other", host), 401, bearer},
      {"trailing slash", raw("POST", "/mcp/", auth + host + mcp_headers, list), 404, ""},
      {"other path", raw("GET", "/", auth + host), 404, ""},
      {"localhost", raw("POST", "/mcp", auth + "Host: localhost:" + port + "\r\n" + mcp_headers, list), 403,
       "Forbidden: Host header is not allowed"},
      {"no port", raw("POST", "/mcp", auth + "Host: 127.0.0.1\r\n" + mcp_headers, list), 403,
       "Forbidden: Host header is not allowed"},
      {"leading zero", raw("POST", "/mcp", auth + "Host: 127.0.0.1:0" + port + "\r\n" + mcp_headers, list), 403,
       "Forbidden: Host header is not allowed"},
      {"empty host", raw("POST", "/mcp", auth + "Host:\r\n" + mcp_headers, list), 403,
       "Forbidden: Host header is not allowed"},
      {"no host", raw("POST", "/mcp", auth + mcp_headers, list), 400, "Bad Request: missing Host header"},
      {"two hosts", raw("POST", "/mcp", auth + host + host + mcp_headers, list), 400, "Bad Request: Invalid Host header"},
      {"two hosts, the second wrong",
       raw("POST", "/mcp", auth + host + "Host: localhost:" + port + "\r\n" + mcp_headers, list), 400,
       "Bad Request: Invalid Host header"},
      {"origin", raw("POST", "/mcp", auth + host + "Origin: http://" + this->host() + "\r\n" + mcp_headers, list), 403,
       "Forbidden: Origin header is not allowed"},
      {"accept without events", raw("POST", "/mcp", auth + host + "Content-Type: application/json\r\nAccept: application/json\r\n", list),
       406, "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"content type", raw("POST", "/mcp", auth + host + "Content-Type: text/plain\r\nAccept: application/json, text/event-stream\r\n", list),
       415, "Unsupported Media Type: Content-Type must be application/json"},
      {"missing session", post(list), 400, "Bad Request: Session ID is required"},
      {"unknown session", post(list, "Mcp-Session-Id: 0123\r\n"), 404, "Not Found: Session not found"},
      {"protocol version", post(list, with_session + "MCP-Protocol-Version: 2024-10-07\r\n"), 400,
       "Bad Request: Unsupported MCP-Protocol-Version: 2024-10-07"},
      {"get", raw("GET", "/mcp", auth + host + with_session + "Accept: text/event-stream\r\n"), 405, "Method Not Allowed"},
      {"put", raw("PUT", "/mcp", auth + host, "{}"), 405, "Method Not Allowed"},
      {"oversized body", post(std::string(4 * 1024 * 1024 + 1, ' ')), 413,
       "Payload Too Large: request body exceeds 4194304 bytes"},
      {"delete without session", raw("DELETE", "/mcp", auth + host), 400, "Bad Request: Session ID is required"},
      // When several checks fail, the first in their order answers.
      {"other path and wrong host", raw("POST", "/other", auth + "Host: localhost\r\n" + mcp_headers, list), 404, ""},
      {"wrong host and origin",
       raw("POST", "/mcp", auth + "Host: localhost\r\nOrigin: null\r\n" + mcp_headers, list), 403,
       "Forbidden: Host header is not allowed"},
      {"origin and no media types", raw("POST", "/mcp", auth + host + "Origin: null\r\n", list), 403,
       "Forbidden: Origin header is not allowed"},
      {"origin and method", raw("GET", "/mcp", auth + host + "Origin: null\r\n"), 403,
       "Forbidden: Origin header is not allowed"},
      {"accept and content type", raw("POST", "/mcp", auth + host + "Content-Type: text/plain\r\n", list), 406,
       "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"method and protocol version", raw("PUT", "/mcp", auth + host + "MCP-Protocol-Version: 1\r\n", "{}"), 405,
       "Method Not Allowed"},
      {"protocol version and unknown session",
       post(list, "Mcp-Session-Id: 0123\r\nMCP-Protocol-Version: 1\r\n"), 400,
       "Bad Request: Unsupported MCP-Protocol-Version: 1"},
      {"protocol version and oversized body",
       post(std::string(4 * 1024 * 1024 + 1, ' '), "MCP-Protocol-Version: 1\r\n"), 400,
       "Bad Request: Unsupported MCP-Protocol-Version: 1"},
      {"header too large", raw("POST", "/mcp", auth + host + "X-Filler: " + std::string(64 * 1024, 'x') + "\r\n"), 431,
       "Request Header Fields Too Large"},
      {"no request line", "\x01\r\n\r\n", 400, "Bad Request"},
  };
  for (const auto& c : cases) {
    const auto outcome = judge(c.request);
    EXPECT_EQ(outcome.response.result_int(), c.status) << c.what;
    EXPECT_EQ(outcome.response.body(), c.body) << c.what;
    // These refusals are bare text without a media type, unlike the JSON-RPC errors, which are
    // sent as application/json.
    EXPECT_EQ(header_of(outcome.response, "Content-Type"), std::nullopt) << c.what;
    // Holds for the 401 rows too: the answer does not name the scheme it expected.
    EXPECT_EQ(header_of(outcome.response, "WWW-Authenticate"), std::nullopt) << c.what;
    // Allow comes with 405 and with no other status in the table.
    EXPECT_EQ(header_of(outcome.response, "Allow"),
              c.status == 405 ? std::optional<std::string>("POST, DELETE") : std::nullopt)
        << c.what;
    // A client that has not proved its token, or whose body is not taken, loses its connection.
    if (c.status == 401 || c.status == 413 || c.status == 431) {
      EXPECT_TRUE(outcome.ends_connection) << c.what;
    }
  }
  EXPECT_TRUE(sessions_.contains(session)) << "no refusal touches the session it names";
}

// Calls `judge_head` directly with a parsed header and a framing chosen by hand, so a row can
// promise 100,000,000 bytes without sending one.
TEST_F(HttpRules, TheHeaderIsJudgedBeforeAnyOfTheBody) {
  // Parses a header and hands back the message with an empty body. The text states no
  // Content-Length, as the framing is given apart from it.
  const auto head = [&](const std::string& headers) {
    http::request_parser<http::string_body> parser;
    boost::system::error_code ec;
    // A correct Host is always written first. A row that adds "Host: localhost" therefore sends
    // two, which is why it expects 400 for an invalid header and not 403 for a wrong one.
    const std::string text = "POST /mcp HTTP/1.1\r\nHost: " + host() + "\r\n" + headers + "\r\n";
    parser.put(boost::asio::buffer(text), ec);
    EXPECT_FALSE(ec) << ec.message();
    return parser.release();
  };
  const std::string auth = "Authorization: " + expected_ + "\r\n";
  const std::string mcp_headers = "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
  // The four framings: a body of 2 bytes, one far beyond the limit of 4,194,304, one whose length
  // is unknown until it is read, and no body.
  const BodyFraming small{2, false};
  const BodyFraming promised{100'000'000, false};
  const BodyFraming chunked{std::nullopt, true};
  const BodyFraming none{};
  const Answer bearer{401, "missing or wrong bearer token", {}, {}};
  // Made by the same function that `judge` uses, so the row compares the choice of answer and not
  // its wording.
  const Answer too_large = body_too_large(4 * 1024 * 1024);
  struct Case {
    const char* what;
    std::string headers;
    BodyFraming framing;
    // The verdict's first member is false in the two rows whose token is missing or wrong, and
    // true in the rest, even where the request is refused for another reason.
    HeadVerdict verdict;
  };
  // A refusal leaves the body when it is past the limit, when the client still waits for 100
  // Continue, or when the token failed, even if only 2 bytes would follow. An Expect header
  // without a body needs no 100 Continue, as nothing would come after it. A chunked body is
  // admitted, since its size cannot be judged yet.
  const Case cases[] = {
      {"no token, largest body promised", mcp_headers, promised, {false, bearer, BodyStep::leave}},
      {"wrong token, small body", "Authorization: Bearer 0\r\n" + mcp_headers, small, {false, bearer, BodyStep::leave}},
      {"admitted", auth + mcp_headers, small, {true, std::nullopt, BodyStep::read}},
      {"admitted, chunked", auth + mcp_headers, chunked, {true, std::nullopt, BodyStep::read}},
      {"admitted, waits for 100 Continue", auth + mcp_headers + "Expect: 100-continue\r\n", small,
       {true, std::nullopt, BodyStep::continue_then_read}},
      {"admitted, 100 Continue without a body", auth + mcp_headers + "Expect: 100-continue\r\n", none,
       {true, std::nullopt, BodyStep::read}},
      {"admitted, body past the limit", auth + mcp_headers, promised, {true, too_large, BodyStep::leave}},
      // A refused request's body is read when it is on its way, so that the connection goes on.
      {"refused, small body", auth + "Host: localhost\r\n" + mcp_headers, small, {true, Answer{400, "Bad Request: Invalid Host header", {}, {}}, BodyStep::read}},
      {"refused, body past the limit", auth + "Origin: null\r\n" + mcp_headers, promised,
       {true, Answer{403, "Forbidden: Origin header is not allowed", {}, {}}, BodyStep::leave}},
      {"refused, waits for 100 Continue", auth + "Expect: 100-continue\r\n", small,
       {true, Answer{406, "Not Acceptable: Client must accept both application/json and text/event-stream", {}, {}},
        BodyStep::leave}},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_head(head(c.headers), c.framing, rules()), c.verdict) << c.what;
}

// The limit is inclusive: 4,194,304 blanks are read and fail as JSON, while one more gets a 413.
// The request names no session, yet the answer is a parse error, so the message is read before its
// session is looked for.
TEST_F(HttpRules, BodyAtTheLimitReachesTheMessageReader) {
  const auto outcome = judge(post(std::string(4 * 1024 * 1024, ' ')));
  EXPECT_EQ(outcome.response.result_int(), 400u);
  EXPECT_EQ(header_of(outcome.response, "Content-Type"), "application/json");
  EXPECT_EQ(outcome.response.body(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
}

// Copied into the handler's arguments or the session's peer information, a value nested 100,000
// deep would overflow the stack; past the reader's 128 levels the body is not read at all.
TEST_F(HttpRules, BodiesNestedPastTheLimitAreParseErrors) {
  const auto session = new_session();
  const std::string with_session = "Mcp-Session-Id: " + session + "\r\n";
  // `nested(2)` gives "[[]]": well-formed JSON, so depth alone can make it fail.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The message, its params and its arguments are three levels around the value. 125 more reach
  // 128 and are read; 126 make 129 and are refused. The "}}}" closes those three objects.
  auto call = [&](const std::string& arguments) {
    return R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"a":)" + arguments +
           "}}}";
  };
  // The id is null although the message has one, because a body that was not read yields no id.
  const std::string parse_error = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  struct Case {
    const char* what;
    std::string request;
    unsigned status;
    std::string answer;  // the body, or the one data line
  };
  // The 2,000,000 open brackets stay below the body limit, so it is the reader that has to stop
  // them and not the size check.
  const Case cases[] = {
      {"arguments at the limit", post(call(nested(125)), with_session), 200,
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"echo"}],"isError":false}})"},
      {"arguments one past", post(call(nested(126)), with_session), 400, parse_error},
      {"arguments 100,000 deep", post(call(nested(100'000)), with_session), 400, parse_error},
      {"capabilities 100,000 deep",
       post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":)" +
            nested(100'000) + "}}"),
       400, parse_error},
      {"2,000,000 brackets", post(std::string(2'000'000, '['), with_session), 400, parse_error},
  };
  for (const auto& c : cases) {
    const auto outcome = judge(c.request);
    EXPECT_EQ(outcome.response.result_int(), c.status) << c.what;
    // A run's answer is an event stream: the retry line, a blank line, then the JSON on one data
    // line. A parse error is the bare JSON.
    EXPECT_EQ(outcome.response.body(), c.status == 200 ? "retry: 3000\n\ndata: " + c.answer + "\n\n" : c.answer)
        << c.what;
  }
}

// The rows share one session and depend on their order: the first DELETE ends it, and the rows
// after that expect it to be gone.
TEST_F(HttpRules, MessagesComeToRunsOrAnswersAsTheirSessionsStand) {
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  // A response that a client sends, to no request of the server's. It is taken in with 202 all the
  // same.
  const std::string reply = R"({"jsonrpc":"2.0","id":7,"result":{}})";
  const auto session = new_session();
  const std::string with_session = "Mcp-Session-Id: " + session + "\r\n";
  // Written out by hand, with no Accept or Content-Type: a DELETE is not asked for them.
  const std::string remove = "DELETE /mcp HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: " + expected_ +
                             "\r\nMcp-Session-Id: " + session + "\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
    unsigned status;
    std::string body;
    bool runs;
  };
  const Case cases[] = {
      {"a request in its session", post(list, with_session), 200, "", true},
      {"a notification is taken in", post(note, with_session), 202, "", false},
      {"a response is taken in", post(reply, with_session), 202, "", false},
      {"a notification in no session", post(note, "Mcp-Session-Id: 0123\r\n"), 404, "Not Found: Session not found", false},
      {"a notification without a session", post(note), 400, "Bad Request: Session ID is required", false},
      {"not JSON-RPC", post(R"({"jsonrpc":"1.0","id":1,"method":"ping"})", with_session), 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})", false},
      {"the session ends", remove, 200, "", false},
      {"and is gone", remove, 404, "Not Found: Session not found", false},
      {"for its requests too", post(list, with_session), 404, "Not Found: Session not found", false},
  };
  for (const auto& c : cases) {
    const auto outcome = judge(c.request);
    EXPECT_EQ(outcome.response.result_int(), c.status) << c.what;
    EXPECT_EQ(outcome.run.has_value(), c.runs) << c.what;
    // The body of a run is an event stream, which other tests compare; here it is enough that the
    // request came to a run.
    if (!c.runs) {
      EXPECT_EQ(outcome.response.body(), c.body) << c.what;
    }
    // Holds for the errors too: each body was read to its end, and HTTP/1.1 keeps a connection
    // open unless told otherwise.
    EXPECT_FALSE(outcome.ends_connection) << c.what;
  }
}

// Only a request after `initialize` shows a client that uses its session; the store's cap spares
// such sessions longer than ones opened and left.
TEST_F(HttpRules, OnlyARequestMarksItsSessionInUse) {
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  struct Case {
    const char* what;
    std::string body;
    bool in_use;
  };
  const Case cases[] = {
      {"a notification", note, false},
      {"an initialize again", initialize_body(), false},
      {"a response", R"({"jsonrpc":"2.0","id":7,"result":{}})", false},
      {"a request", list, true},
  };
  for (const auto& c : cases) {
    // A new session for each row, so that a mark left by one row cannot show in the next. The
    // session is copied out of the temporary outcome, which is gone after this line.
    const auto session = judge(post(initialize_body())).run->session;
    // The initialize that opens a session does not count as use of it.
    EXPECT_FALSE(session->in_use) << c.what;
    // The answer is of no interest here, only what the request does to the session held above.
    // That the change shows there means the store and the run refer to the same session.
    judge(post(c.body, "Mcp-Session-Id: " + session->id + "\r\n"));
    EXPECT_EQ(session->in_use, c.in_use) << c.what;
  }
}

// The id in the answer, the one in the run and the one in the store must be the same, or the
// client could not name its session in later requests.
TEST_F(HttpRules, AnInitializeOpensASessionThatItsAnswerNames) {
  struct Case {
    const char* what;
    std::string request;
  };
  const Case cases[] = {
      {"origin form", post(initialize_body())},
      // Without a Host header, the authority of an absolute target stands in for it.
      {"absolute target without Host",
       raw("POST", "http://" + host() + "/mcp",
           "Authorization: " + expected_ +
               "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n",
           initialize_body())},
  };
  for (const auto& c : cases) {
    const auto outcome = judge(c.request);
    EXPECT_EQ(outcome.response.result_int(), 200u) << c.what;
    // Stops the test here, as the lines below read the run without a check.
    ASSERT_TRUE(outcome.run) << c.what;
    EXPECT_TRUE(outcome.run->initialize) << c.what;
    EXPECT_EQ(header_of(outcome.response, "Mcp-Session-Id"), outcome.run->session->id) << c.what;
    EXPECT_EQ(header_of(outcome.response, "Content-Type"), "text/event-stream") << c.what;
    EXPECT_EQ(header_of(outcome.response, "Cache-Control"), "no-cache") << c.what;
    EXPECT_TRUE(sessions_.contains(outcome.run->session->id)) << c.what;
  }
  // A later request of the session names it no more.
  const auto session = judge(post(initialize_body())).run->session->id;
  // The id is sent by the client this time and has to lead to the same kind of run, only without
  // the initialize mark.
  const auto later =
      judge(post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", "Mcp-Session-Id: " + session + "\r\n"));
  ASSERT_TRUE(later.run);
  EXPECT_FALSE(later.run->initialize);
  EXPECT_EQ(header_of(later.response, "Mcp-Session-Id"), std::nullopt);
}

// The head goes out before the reply exists, so no Content-Length can be known and the body is
// sent in chunks.
TEST(EventStream, AStreamOpenedWhileARequestRunsIsChunkedAndNamesItsNewSession) {
  const auto head = event_stream_head(11, true, "abc");
  EXPECT_EQ(head.result_int(), 200u);
  EXPECT_EQ(head[http::field::content_type], "text/event-stream");
  EXPECT_EQ(head[http::field::cache_control], "no-cache");
  EXPECT_EQ(head["Mcp-Session-Id"], "abc");
  EXPECT_TRUE(head.chunked());
  // An empty id leaves the header out altogether; it does not send an empty one.
  EXPECT_EQ(event_stream_head(11, true, "").count("Mcp-Session-Id"), 0u);
  // In an event stream a line that starts with a colon is a comment, which clients skip. It keeps
  // bytes flowing without delivering an event.
  EXPECT_EQ(stream_opening(std::chrono::milliseconds(3000)) + std::string(kKeepAliveComment),
            "retry: 3000\n\n: keep-alive\n\n");
  // The blank line after the data is what makes a client deliver the event.
  EXPECT_EQ(event_field("{}"), "data: {}\n\n");
}

// Compares the whole answer as raw text. The Content-Length must follow the wording: "Service
// Unavailable: " is 21 bytes and "too many open connections" is 25, together 46.
TEST(ConnectionCap, TheRefusalBeyondItClosesTheConnection) {
  EXPECT_EQ(too_many_connections_answer(),
            "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 46\r\n\r\n"
            "Service Unavailable: too many open connections");
}

}  // namespace
}  // namespace velquin::mcp
