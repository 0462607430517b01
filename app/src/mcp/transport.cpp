/*
 * Serves MCP over HTTP on a loopback port: a POST to /mcp carries one JSON-RPC message, a DELETE
 * ends a session, and other methods are refused. The endpoint accepts sockets on the acceptor's
 * strand and gives every connection a strand of its own, on which its requests run one after
 * another through admission, body read and dispatch. Requests that reach a session's handler are
 * answered as an event stream; all connections share one mutex-guarded session store. A ticker
 * posts keep-alive beats into the connections' strands while handlers run long. Shutdown closes
 * the acceptor, wakes idle connections and waits for busy ones before the stop callback runs.
 */
#include "mcp/transport.hpp"

#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "common/json_read.hpp"
#include "mcp/identity.hpp"
#include "mcp/protection.hpp"

namespace velquin::mcp {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using boost::system::error_code;

// Awaiting with this token yields the error code as a value instead of throwing, so an ordinary
// disconnect is handled where it occurs and exceptions stay reserved for the unexpected.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kProtocolVersionHeader = "MCP-Protocol-Version";

// ---- MCP sessions --------------------------------------------------------------------------------

struct McpSession {
  // Also the key of the store's index, so it must not change once the session is stored.
  std::string id;
  std::shared_ptr<ServerHandler> handler;
  // Kept per session and handed to answer_request with each request, so concurrent requests of one
  // session on different connections share it.
  SessionPeer peer;
};

// Sessions live until DELETE or until the cap pushes out the least recently used one; an agent's
// bridge never initialises again, so idle time alone never ends a session.
class SessionStore {
 public:
  // A cap of 0 becomes 1; otherwise create would evict the very session it had just inserted.
  SessionStore(std::size_t cap, HandlerFactory factory) : cap_(cap == 0 ? 1 : cap), factory_(std::move(factory)) {}

  // The handler is built before the lock is taken, so a slow factory does not hold up lookups.
  // Eviction works from the back: with a cap of 2 and the order B, A, creating C gives C, B, A and
  // then drops A.
  std::shared_ptr<McpSession> create() {
    auto session = std::make_shared<McpSession>();
    session->id = random_hex(16);
    session->handler = factory_();
    std::lock_guard lock(mutex_);
    order_.push_front(session);
    index_[session->id] = order_.begin();
    while (order_.size() > cap_) {
      // The index entry goes first because its key is read from the list node that pop_back
      // destroys. A request already running on the evicted session holds its own shared pointer
      // and can finish; later lookups of the id fail.
      index_.erase(order_.back()->id);
      order_.pop_back();
    }
    return session;
  }

  // A hit counts as use and moves the session to the front. splice relinks the node without
  // invalidating iterators, so the index needs no update. The returned pointer keeps the session
  // alive even if it is removed meanwhile.
  std::shared_ptr<McpSession> find(std::string_view id) {
    std::lock_guard lock(mutex_);
    const auto it = index_.find(std::string(id));
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return *it->second;
  }

  // False means the id is unknown, which the DELETE branch turns into a 404. The list node is
  // erased through the stored iterator before the index entry holding that iterator goes.
  bool remove(std::string_view id) {
    std::lock_guard lock(mutex_);
    const auto it = index_.find(std::string(id));
    if (it == index_.end()) return false;
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }

 private:
  std::mutex mutex_;
  std::size_t cap_;
  HandlerFactory factory_;
  std::list<std::shared_ptr<McpSession>> order_;  // most recently used first
  // The iterators stay valid until their own node is erased, so list and index must be changed
  // together under the mutex.
  std::unordered_map<std::string, std::list<std::shared_ptr<McpSession>>::iterator> index_;
};

// ---- small HTTP helpers --------------------------------------------------------------------------

using Request = http::request<http::string_body>;

// The view points into the request's own storage and must not outlive it. If a field is repeated,
// the first one counts.
std::optional<std::string_view> first_field(const Request& request, std::string_view name) {
  const auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 127 can produce.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view text) {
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

bool accepts_json_and_events(const Request& request) {
  std::string accept;
  for (auto [it, end] = request.equal_range(http::field::accept); it != end; ++it) {
    accept += lower_ascii(std::string_view(it->value().data(), it->value().size()));
    accept += ',';
  }
  return accept.find("application/json") != std::string::npos &&
         accept.find("text/event-stream") != std::string::npos;
}

// Parameters after the first semicolon are ignored, so "application/json; charset=utf-8" passes.
bool is_json_content(const Request& request) {
  const auto value = first_field(request, "Content-Type");
  if (!value) return false;
  return iequals_ascii(trim_ows(value->substr(0, value->find(';'))), "application/json");
}

// What a POST body holds, as far as the transport cares.
enum class MessageKind { request, notification, response, invalid };

// A present "method" decides first: without an id it is a notification, with a string or integer
// id a request, and with another id such as null or 1.5 invalid. Without a method, a usable id
// plus "result" or "error" makes a response. An array is not an object, so batches are invalid.
MessageKind classify_message(const json& message) {
  if (!message.is_object()) return MessageKind::invalid;
  const auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") return MessageKind::invalid;
  const auto id = message.find("id");
  const bool has_id = id != message.end() && (id->is_string() || id->is_number_integer() || id->is_number_unsigned());
  const auto method = message.find("method");
  if (method != message.end()) {
    if (!method->is_string()) return MessageKind::invalid;
    if (id == message.end()) return MessageKind::notification;
    return has_id ? MessageKind::request : MessageKind::invalid;
  }
  if (has_id && (message.contains("result") || message.contains("error"))) return MessageKind::response;
  return MessageKind::invalid;
}

// The id is null because these failures arise before a valid request id has been established.
std::string json_rpc_failure(int code, std::string_view message) {
  return rpc_error(json(), RpcError{code, std::string(message)}).dump();
}

// Invalid UTF-8 in a reply is replaced instead of making dump throw, so one bad byte does not cost
// the client the whole answer.
std::string dump_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A plain or JSON answer outside the event stream.
struct Answer {
  // An untouched Answer is an empty 200, which is what a successful DELETE sends.
  http::status status = http::status::ok;
  std::string body;
  std::string content_type;  // none for the plain-text refusals
  std::vector<std::pair<std::string, std::string>> headers;
};

Answer plain(const Refusal& refusal) { return Answer{static_cast<http::status>(refusal.status), refusal.body, {}, {}}; }
Answer plain(unsigned status, std::string_view body) { return plain(Refusal{status, std::string(body)}); }

// ---- the endpoint --------------------------------------------------------------------------------

class Connection;

// The acceptor and both timers belong to the acceptor's strand, the mutex guards the connection
// list and the live count, and the stopping flag is atomic because connection strands read it too.
// The running coroutines and open connections hold shared pointers, so the endpoint outlives
// whoever started it.
class Endpoint : public ShutdownSignal, public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(BoundListener listener, std::string expected, TransportSettings settings, HandlerFactory factory)
      : acceptor_(std::move(listener.acceptor)),
        base_(std::move(listener.executor)),
        drained_(acceptor_.get_executor()),
        expected_(std::move(expected)),
        settings_(std::move(settings)),
        sessions_(settings_.max_sessions, std::move(factory)) {
    // The port really bound replaces whatever the settings held, since admission hands this value
    // to the Host check.
    settings_.port = listener.port;
  }

  void fire() override;
  asio::awaitable<void> serve();
  asio::any_io_executor serve_executor() { return acceptor_.get_executor(); }

  bool stopping() const { return stopping_.load(); }
  const std::string& expected() const { return expected_; }
  const TransportSettings& settings() const { return settings_; }
  SessionStore& sessions() { return sessions_; }

  void connection_started(const std::shared_ptr<Connection>& connection);
  void connection_ended();
  // Sends keep-alive comments on the event streams of requests that run long.
  asio::awaitable<void> keep_alive_ticker();

 private:
  tcp::acceptor acceptor_;
  asio::any_io_executor base_;  // connections get strands of it
  asio::steady_timer drained_;  // lives on the acceptor's strand
  std::string expected_;
  TransportSettings settings_;
  // Declared after settings_ because its constructor arguments read max_sessions from there.
  SessionStore sessions_;
  std::atomic<bool> stopping_{false};
  std::mutex connections_mutex_;
  // Weak, so that the list does not keep finished connections alive; entries may therefore be
  // expired.
  std::list<std::weak_ptr<Connection>> connections_;
  // Counts connections from connection_started until the end of run. The list's size cannot serve
  // for this, as it may include expired entries.
  std::size_t live_ = 0;
  asio::steady_timer tick_{acceptor_.get_executor()};
};

// Everything here runs on the socket's strand, apart from beat_due, which reads only atomics. The
// request coroutine and the keep-alive writer take turns on the stream: a beat starts only while
// the handler runs, and the answer waits for a beat in progress.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Endpoint> endpoint, tcp::socket socket)
      : endpoint_(std::move(endpoint)), stream_(std::move(socket)) {}

  asio::awaitable<void> run();

  // Runs on the connection's strand: an idle connection is closed at once; a busy one finishes
  // its request and then closes.
  void close_if_idle() {
    // Cancelling makes the pending header read fail with a socket error, on which run closes
    // without sending an answer.
    if (idle_) stream_.socket().cancel();
  }

  asio::any_io_executor executor() { return stream_.get_executor(); }

  // On the strand, from the keep-alive ticker: a comment on the stream of the running request.
  void beat(std::chrono::steady_clock::time_point now);
  // Whether a request runs whose next comment is due (read under the endpoint's connection lock).
  bool beat_due(std::chrono::steady_clock::time_point now) const {
    return running_ && now >= next_beat_.load();
  }

 private:
  asio::awaitable<void> write_beat();
  // True lets run read another request from this connection; false ends it.
  asio::awaitable<bool> serve_one(http::request_parser<http::string_body>& parser);
  // True once the whole body has been read, false if the read failed, which includes exceeding the
  // body limit.
  asio::awaitable<bool> read_body(http::request_parser<http::string_body>& parser);
  asio::awaitable<bool> post(Request& request);
  asio::awaitable<bool> stream_reply(const Request& request, std::shared_ptr<McpSession> session, json message,
                                     bool new_session);
  asio::awaitable<bool> write(const Request& request, Answer& answer, bool keep_alive);
  asio::awaitable<void> linger_close();
  std::optional<Refusal> admit(const Request& request) const;

  std::shared_ptr<Endpoint> endpoint_;
  beast::tcp_stream stream_;
  // Outlives the parser of a single request because it may already hold the first bytes of the
  // next one.
  beast::flat_buffer buffer_;
  bool idle_ = false;
  bool unread_input_ = false;  // a refused body may still be on its way

  // The event stream of the running request, once it had to be opened for a keep-alive comment.
  const Request* streaming_request_ = nullptr;
  std::string stream_session_;  // the Mcp-Session-Id header of an initialize answer, or empty
  std::atomic<bool> running_{false};
  std::atomic<std::chrono::steady_clock::time_point> next_beat_{};
  // Set once a beat has begun the event stream; it decides whether the final answer goes out as a
  // complete response or as a further chunk.
  bool head_sent_ = false;
  bool beat_writing_ = false;
  bool stream_failed_ = false;
  // The serializer refers to this head, so the head must stay in place while it is being written.
  std::optional<http::response<http::empty_body>> head_;
  std::optional<http::response_serializer<http::empty_body>> serializer_;
  std::shared_ptr<asio::steady_timer> beat_done_;  // set while the request's end waits for a comment
};

// Must run before the connection's coroutine is spawned, since that coroutine ends by decrementing
// the count. Expired entries are swept here, which keeps the list from growing with every
// connection ever accepted.
void Endpoint::connection_started(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(connections_mutex_);
  ++live_;
  connections_.remove_if([](const auto& weak) { return weak.expired(); });
  connections_.push_back(connection);
}

// The last connection to end after shutdown wakes the wait in serve. The cancel is posted because
// the timer belongs to the acceptor's strand, while this runs on the connection's.
void Endpoint::connection_ended() {
  std::lock_guard lock(connections_mutex_);
  --live_;
  if (live_ == 0 && stopping_) {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->drained_.cancel(); });
  }
}

asio::awaitable<void> Endpoint::keep_alive_ticker() {
  // The check runs at least once a second, so a keep-alive of 15 seconds is noticed within about a
  // second of falling due, while one of 200 ms is checked every 200 ms.
  const auto period = std::min<std::chrono::steady_clock::duration>(settings_.keep_alive, std::chrono::seconds(1));
  for (;;) {
    {
      std::lock_guard lock(connections_mutex_);
      // Stopping alone does not end the ticker: requests still finishing during shutdown need
      // their keep-alive comments too.
      if (stopping_ && live_ == 0) break;
      const auto now = std::chrono::steady_clock::now();
      for (const auto& weak : connections_) {
        auto connection = weak.lock();
        if (connection && connection->beat_due(now)) {
          // Only posted here; beat checks again on the connection's strand, because the request
          // may have ended in between.
          asio::post(connection->executor(), [connection, now] { connection->beat(now); });
        }
      }
    }
    tick_.expires_after(period);
    co_await tick_.async_wait(use_tuple);
  }
}

void Endpoint::fire() {
  // The exchange lets only the first call act, so firing again, also from within serve, does
  // nothing.
  if (stopping_.exchange(true)) return;
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    error_code ignored;
    self->acceptor_.close(ignored);
    self->drained_.cancel();
  });
  // The flag is already set, so a connection registered after this loop sees it at the top of run
  // and ends there.
  std::lock_guard lock(connections_mutex_);
  for (const auto& weak : connections_) {
    if (auto connection = weak.lock()) {
      asio::post(connection->executor(), [connection] { connection->close_if_idle(); });
    }
  }
}

// These conditions can pass by themselves: resources run short for a while, or a peer leaves
// before it is accepted. Any other accept error stops the server.
bool transient_accept_error(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted;
}

asio::awaitable<void> Endpoint::serve() {
  asio::co_spawn(acceptor_.get_executor(), [self = shared_from_this()] { return self->keep_alive_ticker(); },
                 asio::detached);
  try {
    while (!stopping_) {
      // Each socket gets a fresh strand of the base executor, so connections do not serialise one
      // another or the accept loop.
      auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(base_), use_tuple);
      // Tested before the error, because closing the acceptor on shutdown makes the pending accept
      // fail and that is no fault to report.
      if (stopping_) break;
      if (ec) {
        if (transient_accept_error(ec)) {
          // Without the pause, a lasting shortage of descriptors would turn this loop into a busy
          // spin.
          asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(100));
          co_await pause.async_wait(use_tuple);
          continue;
        }
        std::fprintf(stderr, "agent access server stopped: %s\n", ec.message().c_str());
        fire();
        break;
      }
      // Keeps small chunks such as keep-alive comments from being held back to be merged; a
      // failure to set the option is ignored.
      socket.set_option(tcp::no_delay(true), ec);
      auto connection = std::make_shared<Connection>(shared_from_this(), std::move(socket));
      connection_started(connection);
      asio::co_spawn(connection->executor(), [connection] { return connection->run(); }, asio::detached);
    }
    error_code ignored;
    acceptor_.close(ignored);
    // Open connections finish their running requests; idle ones were closed by the signal.
    for (;;) {
      {
        std::lock_guard lock(connections_mutex_);
        if (live_ == 0) break;
      }
      // The 24 hours merely bound one wait, after which the count is checked again. The waking
      // cancel is posted to this same strand, so it cannot slip in between the check and the start
      // of the wait.
      drained_.expires_after(std::chrono::hours(24));
      co_await drained_.async_wait(use_tuple);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "agent access server stopped: %s\n", e.what());
  }
  // The callback is optional, and it is reached both after a normal drain and after a caught
  // exception.
  if (settings_.on_stopped) settings_.on_stopped();
}

// ---- one connection ------------------------------------------------------------------------------

asio::awaitable<void> Connection::run() {
  try {
    for (;;) {
      if (endpoint_->stopping()) break;
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 * 1024);
      // Beast compares a declared length with the limit while parsing the header, so a limit set
      // here would fail the read before admit could answer.
      parser.body_limit(boost::none);  // the limit is applied once the request is admitted
      idle_ = true;
      auto [ec, bytes] = co_await http::async_read_header(stream_, buffer_, parser, use_tuple);
      idle_ = false;
      if (ec) {
        // Only malformed HTTP gets an answer. A peer that closes between requests or in the middle
        // of a header, a socket error and the cancel from close_if_idle all end the connection
        // silently.
        if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
            ec != http::error::end_of_stream &&
            ec != http::error::partial_message) {
          // A header value with bytes no header may carry cannot prove its token.
          Answer answer = ec == http::error::bad_value ? plain(401, "missing or wrong bearer token")
                          : ec == http::error::header_limit ? plain(431, "Request Header Fields Too Large")
                                                            : plain(400, "Bad Request");
          unread_input_ = true;
          // No complete request exists yet, so a default one supplies the HTTP version for the
          // response.
          const Request none;
          co_await write(none, answer, false);
        }
        break;
      }
      if (!co_await serve_one(parser)) break;
    }
    if (unread_input_) {
      co_await linger_close();
    } else {
      error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream_.socket().close(ignored);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "agent access: a connection failed: %s\n", e.what());
  }
  endpoint_->connection_ended();
}

asio::awaitable<void> Connection::linger_close() {
  // Closing with unread input would reset the connection and could destroy the answer before the
  // client reads it: stop sending, drain what arrives for a moment, then close.
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16 * 1024> sink{};
  std::size_t drained = 0;
  // Set once before the loop, so the two seconds cover the whole drain and not each single read;
  // the loop also stops after 64 MiB.
  stream_.expires_after(std::chrono::seconds(2));
  while (!ec && drained < 64 * 1024 * 1024) {
    auto [read_ec, n] = co_await stream_.async_read_some(asio::buffer(sink), use_tuple);
    ec = read_ec;
    drained += n;
  }
  stream_.socket().close(ec);
}

// Judges the header alone, before any body is read; an empty result means admitted. The token
// comes first, so a caller without it gets the same refusal whatever path, host or method it
// tries.
std::optional<Refusal> Connection::admit(const Request& request) const {
  if (auto refusal = check_bearer_token(endpoint_->expected(), first_field(request, "Authorization"))) {
    return refusal;
  }
  const auto target = split_target(std::string_view(request.target().data(), request.target().size()));
  if (target.path != "/mcp") return Refusal{404, ""};
  // The Host field wins; the authority of an absolute-form target stands in only when that field
  // is missing.
  auto host = first_field(request, "Host");
  if (!host) host = target.authority;
  if (auto refusal = check_host(host, endpoint_->settings().port)) return refusal;
  if (auto refusal = check_origin(first_field(request, "Origin"))) return refusal;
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
  // A request without this header is accepted; only a version that is present and unknown is
  // refused.
  if (const auto version = first_field(request, kProtocolVersionHeader);
      version && !is_known_protocol_version(*version)) {
    return Refusal{400, "Bad Request: Unsupported MCP-Protocol-Version: " + std::string(*version)};
  }
  return std::nullopt;
}

asio::awaitable<bool> Connection::read_body(http::request_parser<http::string_body>& parser) {
  if (parser.is_done()) co_return true;
  auto [ec, bytes] = co_await http::async_read(stream_, buffer_, parser, use_tuple);
  co_return !ec;
}

// Settles everything it can from the header before asking for the body. A refused request keeps
// its connection only if its body is absent or could be read to the end, since leftover bytes
// would otherwise be taken for the next request.
asio::awaitable<bool> Connection::serve_one(http::request_parser<http::string_body>& parser) {
  auto& request = parser.get();
  const auto max_body = endpoint_->settings().max_body;
  const bool expects_continue = [&] {
    const auto expect = first_field(request, "Expect");
    return expect && iequals_ascii(*expect, "100-continue");
  }();
  // Catches a declared length only. A chunked body has none and is caught by the parser's limit
  // while it is read. A body of exactly max_body bytes is allowed.
  const bool too_large = parser.content_length() && *parser.content_length() > max_body;
  const bool has_body = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
  bool keep_alive = request.keep_alive();
  const std::string limit_text = "Payload Too Large: request body exceeds " + std::to_string(max_body) + " bytes";

  // Answers are named locals: g++ 12 may destroy a temporary in a co_await expression twice.
  Answer answer;
  if (auto refusal = admit(request)) {
    // A client that sent Expect may be holding its body back until told to go on, so waiting for
    // that body could stall; an oversized one is not worth reading.
    if (has_body && (expects_continue || too_large)) {
      unread_input_ = true;
      keep_alive = false;
    } else if (has_body) {
      parser.body_limit(max_body);
      if (!co_await read_body(parser)) {
        unread_input_ = true;
        keep_alive = false;
      }
    }
    answer = plain(*refusal);
    co_return co_await write(request, answer, keep_alive);
  }

  if (too_large) {
    unread_input_ = true;
    answer = plain(413, limit_text);
    co_return co_await write(request, answer, false);
  }
  // The go-ahead is sent only after admission and the size check, so a refused client need not
  // send its body at all.
  if (has_body && expects_continue) {
    http::response<http::empty_body> go_on{http::status::continue_, request.version()};
    auto [ec, n] = co_await http::async_write(stream_, go_on, use_tuple);
    if (ec) co_return false;
  }
  parser.body_limit(max_body);
  if (!parser.is_done()) {
    auto [ec, bytes] = co_await http::async_read(stream_, buffer_, parser, use_tuple);
    if (ec == http::error::body_limit) {
      unread_input_ = true;
      answer = plain(413, limit_text);
      co_return co_await write(request, answer, false);
    }
    if (ec) co_return false;
  }

  if (request.method() == http::verb::delete_) {
    const auto id = first_field(request, kSessionHeader);
    if (!id) {
      answer = plain(400, "Bad Request: Session ID is required");
    } else if (!endpoint_->sessions().remove(*id)) {
      answer = plain(404, "Not Found: Session not found");
    }
    co_return co_await write(request, answer, keep_alive);
  }
  co_return co_await post(request);
}

// A session id in the header must match a live session, even for initialize; without one, only
// initialize may proceed, and it creates the session. Notifications and responses are acknowledged
// with an empty 202 and are not passed to the handler.
asio::awaitable<bool> Connection::post(Request& request) {
  const bool keep_alive = request.keep_alive();
  Answer answer;
  json message = json_read::parse_or_discarded<json>(request.body());
  const auto kind = message.is_discarded() ? MessageKind::invalid : classify_message(message);
  if (kind == MessageKind::invalid) {
    const bool unparsable = message.is_discarded();
    answer = Answer{http::status::bad_request,
                    unparsable ? json_rpc_failure(-32700, "Parse error") : json_rpc_failure(kInvalidRequest, "Invalid Request"),
                    "application/json", {}};
    co_return co_await write(request, answer, keep_alive);
  }
  const auto id = first_field(request, kSessionHeader);
  // The kind is tested first because operator[] on a mutable object would insert a missing
  // "method"; for a request, classify_message has made sure it is there.
  const bool initialize = kind == MessageKind::request && message["method"] == "initialize";
  std::shared_ptr<McpSession> session;
  if (id) {
    session = endpoint_->sessions().find(*id);
    if (!session) answer = plain(404, "Not Found: Session not found");
  } else if (initialize) {
    session = endpoint_->sessions().create();
  } else {
    answer = plain(400, "Bad Request: Session ID is required");
  }
  // Without a session the answer already holds its 404 or 400, so the status is changed only when
  // one was found.
  if (!session || kind != MessageKind::request) {
    if (session) answer.status = http::status::accepted;
    co_return co_await write(request, answer, keep_alive);
  }
  co_return co_await stream_reply(request, std::move(session), std::move(message), initialize);
}

// Repeats the ticker's test on the strand. Moving the next beat forward first makes a second beat
// posted for the same moment return at once, and the writing flag keeps two comments from
// overlapping.
void Connection::beat(std::chrono::steady_clock::time_point now) {
  if (!running_ || beat_writing_ || stream_failed_ || now < next_beat_.load()) return;
  next_beat_ = now + endpoint_->settings().keep_alive;
  beat_writing_ = true;
  asio::co_spawn(executor(), [self = shared_from_this()] { return self->write_beat(); }, asio::detached);
}

// Uses the running request through a plain pointer; that holds because stream_reply does not
// return while beat_writing_ is set.
asio::awaitable<void> Connection::write_beat() {
  // Still running: open the stream if needed and send a comment so nothing in between gives up.
  std::string comment = ": keep-alive\n\n";
  error_code ec;
  if (!head_sent_) {
    head_.emplace(http::status::ok, streaming_request_->version());
    head_->set(http::field::content_type, "text/event-stream");
    head_->set(http::field::cache_control, "no-cache");
    if (!stream_session_.empty()) head_->set(kSessionHeader, stream_session_);
    head_->keep_alive(streaming_request_->keep_alive());
    head_->chunked(true);
    serializer_.emplace(*head_);
    // Set before the write is awaited, so that even after a failed write stream_reply does not
    // send a second head.
    head_sent_ = true;
    std::tie(ec, std::ignore) = co_await http::async_write_header(stream_, *serializer_, use_tuple);
    // Only the first comment is preceded by the retry field: a count of 3000 gives "retry: 3000",
    // a blank line, then the comment.
    comment = "retry: " + std::to_string(endpoint_->settings().retry.count()) + "\n\n" + comment;
  }
  if (!ec) {
    const auto chunk = http::make_chunk(asio::buffer(comment));
    std::tie(ec, std::ignore) = co_await asio::async_write(stream_, chunk, use_tuple);
  }
  if (ec) stream_failed_ = true;
  // Cleared before the waiter is woken; the timer exists only if stream_reply is already waiting
  // for this write.
  beat_writing_ = false;
  if (beat_done_) beat_done_->cancel();
}

asio::awaitable<bool> Connection::stream_reply(const Request& request, std::shared_ptr<McpSession> session,
                                               json message, bool initialize) {
  // The handler runs here, on this connection's strand, to its end: a client that goes away does
  // not stop it (a call that was decided is still recorded). While it runs long, the endpoint's
  // ticker sends keep-alive comments on the stream.
  streaming_request_ = &request;
  stream_session_ = initialize ? session->id : std::string();
  head_sent_ = false;
  stream_failed_ = false;
  next_beat_ = std::chrono::steady_clock::now() + endpoint_->settings().keep_alive;
  // Set last: the ticker may see it from another thread at once, and by then next_beat_ must
  // belong to this request and not to the previous one.
  running_ = true;
  std::string payload;
  try {
    const auto reply = co_await answer_request(*session->handler, message, session->peer);
    payload = dump_compact(reply);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "agent access: a request failed: %s\n", e.what());
    // A throwing handler still yields a JSON-RPC answer with the request's id, so the client can
    // match the failure to its call.
    payload = dump_compact(rpc_error(message.value("id", json()), RpcError{-32603, "Internal error"}));
  }
  // From here on a beat that is already posted returns without writing, so at most one write can
  // still be in progress.
  running_ = false;
  if (beat_writing_) {
    // The timer is set never to expire and serves as a signal that write_beat cancels. Waiting is
    // necessary because two writes at once on this stream would mix their bytes.
    beat_done_ = std::make_shared<asio::steady_timer>(executor(), asio::steady_timer::time_point::max());
    co_await beat_done_->async_wait(use_tuple);
    beat_done_.reset();
  }

  const bool keep_alive = request.keep_alive() && !endpoint_->stopping();
  // One data line is enough, because compact JSON escapes line breaks inside strings and contains
  // no raw ones.
  std::string event = "data: " + payload + "\n\n";
  // No comment was needed, so the event goes out as an ordinary response with a known length
  // instead of in chunks.
  if (!head_sent_) {
    Answer answer{http::status::ok,
                  "retry: " + std::to_string(endpoint_->settings().retry.count()) + "\n\n" + std::move(event),
                  "text/event-stream",
                  {{"Cache-Control", "no-cache"}}};
    if (initialize) answer.headers.emplace_back(kSessionHeader, session->id);
    co_return co_await write(request, answer, keep_alive);
  }
  if (stream_failed_) co_return false;
  error_code ec;
  const auto chunk = http::make_chunk(asio::buffer(event));
  std::tie(ec, std::ignore) = co_await asio::async_write(stream_, chunk, use_tuple);
  // The empty last chunk marks the end of the body; without it the client would keep waiting and
  // the connection could not carry another request.
  const auto last = http::make_chunk_last();
  if (!ec) std::tie(ec, std::ignore) = co_await asio::async_write(stream_, last, use_tuple);
  // The stream was opened with the request's own keep-alive; a shutdown since then ends it here.
  co_return !ec && keep_alive;
}

// Moves the body out of the answer, so an Answer can be written once only. The result is false if
// the write failed or the connection is not to be kept.
asio::awaitable<bool> Connection::write(const Request& request, Answer& answer, bool keep_alive) {
  http::response<http::string_body> response{answer.status, request.version()};
  if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
  if (answer.status == http::status::method_not_allowed) response.set(http::field::allow, "POST, DELETE");
  for (auto& [name, value] : answer.headers) response.set(name, value);
  response.body() = std::move(answer.body);
  response.keep_alive(keep_alive);
  // Derives the length header from the body, so it has to come after the body is set.
  response.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream_, response, use_tuple);
  co_return !ec && keep_alive;
}

}  // namespace

// Port 0 lets the system choose a free port, which is read back afterwards. After a failed step
// the later ones are skipped, so the message names the first error. The acceptor's strand later
// carries the accept loop and the endpoint's timers.
std::expected<BoundListener, std::string> bind_loopback(const asio::any_io_executor& executor) {
  tcp::acceptor acceptor(asio::make_strand(executor));
  error_code ec;
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("could not bind a loopback port: " + ec.message());
  const auto local = acceptor.local_endpoint(ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return std::unexpected("could not read the bound port: " + ec.message());
  }
  return BoundListener{std::move(acceptor), local.port(), executor};
}

// Returns at once; the server runs as the executor is run. The spawned coroutine holds its own
// reference, so dropping the returned signal does not stop the server, whereas firing it does.
std::shared_ptr<ShutdownSignal> serve_agent_endpoint(BoundListener listener, std::string expected_authorization,
                                                     TransportSettings settings, HandlerFactory factory) {
  auto endpoint = std::make_shared<Endpoint>(std::move(listener), std::move(expected_authorization),
                                             std::move(settings), std::move(factory));
  asio::co_spawn(endpoint->serve_executor(), [endpoint] { return endpoint->serve(); }, asio::detached);
  return endpoint;
}

}  // namespace velquin::mcp
