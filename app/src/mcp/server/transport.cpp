#include "mcp/server/transport.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <variant>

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

#include "mcp/server/http_rules.hpp"
#include "mcp/server/protection.hpp"
#include "mcp/server/sessions.hpp"

namespace velquin::mcp {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Request = HttpRequest;

std::string dump_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- the endpoint --------------------------------------------------------------------------------

class Connection;

// Where a connection stands, as the endpoint's cap and stop see it.
enum class Phase {
  fresh,  // its first request has not arrived whole (nothing sent, or part of a header): may go
          // to make room for a new connection
  idle,   // waiting for the next request of a client that proved its token
  busy,   // a request's header has arrived: it is read, run and answered to its end
  // Refused before it proved its token, its answer written: it lingers only so that the answer is
  // not lost to a reset, and is the first to go to make room for a new connection. Otherwise a
  // flood of such requests that never read would hold every place of the cap.
  refused,
};

// Refusals being written at once beyond the cap; further connections are closed unanswered.
constexpr std::size_t kMaxRefusing = 32;

class Endpoint : public ShutdownSignal, public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(BoundListener listener, std::string expected, TransportSettings settings, HandlerFactory factory)
      : acceptor_(std::move(listener.acceptor)),
        base_(std::move(listener.executor)),
        placement_(std::move(listener.placement)),
        drained_(acceptor_.get_executor()),
        expected_(std::move(expected)),
        settings_(std::move(settings)),
        sessions_(settings_.max_sessions, std::move(factory)) {
    settings_.port = listener.port;
  }

  void fire() override;
  asio::awaitable<void> serve();
  asio::any_io_executor serve_executor() { return acceptor_.get_executor(); }

  bool stopping() const { return stopping_.load(); }
  EndpointRules rules() const { return EndpointRules{expected_, settings_.port, settings_.max_body}; }
  const TransportSettings& settings() const { return settings_; }
  SessionStore& sessions() { return sessions_; }

  // Counts a new connection in, making room when the cap is reached; false when there is none.
  bool admit_connection(const std::shared_ptr<Connection>& connection);
  void connection_ended(const Connection& connection);
  // Sends keep-alive comments on the event streams of requests that run long.
  asio::awaitable<void> keep_alive_ticker();

 private:
  asio::awaitable<void> refuse_connection(tcp::socket socket);
  void close_all();

  tcp::acceptor acceptor_;
  asio::any_io_executor base_;      // without a placement, connections get strands of it
  ConnectionPlacement placement_;
  asio::steady_timer drained_;  // lives on the acceptor's strand
  std::string expected_;
  TransportSettings settings_;
  SessionStore sessions_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ended_{false};
  std::mutex connections_mutex_;
  std::list<std::weak_ptr<Connection>> connections_;  // oldest first
  std::size_t live_ = 0;
  std::size_t reclaiming_ = 0;  // connections told to close to make room that have not ended yet
  std::atomic<std::size_t> refusing_{0};
  asio::steady_timer tick_{acceptor_.get_executor()};
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Endpoint> endpoint, tcp::socket socket)
      : endpoint_(std::move(endpoint)), stream_(std::move(socket)) {}

  asio::awaitable<void> run();

  Phase phase() const { return phase_.load(); }
  // Marks the connection as going to make room; false when another caller marked it first.
  bool mark_reclaimed() { return !reclaimed_.exchange(true); }
  bool reclaimed() const { return reclaimed_.load(); }
  // Set when the connection has ended and left the endpoint's count (under its connection lock).
  mutable bool counted_out = false;

  // On the connection's strand: a connection between requests is closed at once; a busy one
  // finishes its request and then closes.
  void close_if_waiting() {
    if (phase_ != Phase::busy) close();
  }
  // On the connection's strand, for a connection chosen to make room: one whose whole request
  // header has already arrived (read, or still in the socket) is served and then closes, as a
  // busy one does; any other closes at once. What a client sent is never lost to the time the
  // connection's own thread takes to come to it.
  void make_room();
  // On the connection's strand: whatever it is doing ends.
  void close() {
    error_code ignored;
    stream_.socket().close(ignored);
  }

  asio::any_io_executor executor() { return stream_.get_executor(); }
  // The socket of a connection that was never counted in, for its refusal.
  tcp::socket release_socket() { return stream_.release_socket(); }

  // On the strand, from the keep-alive ticker: a comment on the stream of the running request.
  void beat(std::chrono::steady_clock::time_point now);
  // Whether a request runs whose next comment is due (read under the endpoint's connection lock).
  bool beat_due(std::chrono::steady_clock::time_point now) const {
    return running_ && now >= next_beat_.load();
  }

 private:
  asio::awaitable<bool> await_request();
  asio::awaitable<bool> readable_before(std::chrono::steady_clock::time_point deadline);
  bool header_arrived();
  asio::awaitable<void> write_beat();
  asio::awaitable<bool> serve_one(http::request_parser<http::string_body>& parser);
  asio::awaitable<bool> stream_reply(const Request& request, std::shared_ptr<McpSession> session, json message,
                                     bool new_session);
  asio::awaitable<bool> write(const Request& request, Answer& answer, bool keep_alive);
  asio::awaitable<void> linger_close();

  std::shared_ptr<Endpoint> endpoint_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::atomic<Phase> phase_{Phase::fresh};
  std::atomic<bool> reclaimed_{false};
  bool unread_input_ = false;  // a refused body may still be on its way
  bool proved_token_ = false;  // a request of this connection carried the token
  // The parser of the request being read: its header may be whole a moment before the reading
  // step that parsed it returns.
  std::optional<http::request_parser<http::string_body>> parser_;
  asio::steady_timer wait_timer_{stream_.get_executor()};  // the idle limit while no byte has come
  std::uint64_t wait_round_ = 0;

  // The event stream of the running request, once it had to be opened for a keep-alive comment.
  const Request* streaming_request_ = nullptr;
  std::string stream_session_;  // the Mcp-Session-Id header of an initialize answer, or empty
  std::atomic<bool> running_{false};
  std::atomic<std::chrono::steady_clock::time_point> next_beat_{};
  bool head_sent_ = false;
  bool beat_writing_ = false;
  bool stream_failed_ = false;
  std::optional<http::response<http::empty_body>> head_;
  std::optional<http::response_serializer<http::empty_body>> serializer_;
  std::shared_ptr<asio::steady_timer> beat_done_;  // set while the request's end waits for a comment
};

bool Endpoint::admit_connection(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(connections_mutex_);
  connections_.remove_if([](const auto& weak) { return weak.expired(); });
  if (live_ - reclaiming_ >= settings_.max_connections) {
    // Room is made first by a connection refused for want of the token that lingers over its
    // answer, then by the oldest connection that has not finished a request yet (one that sent
    // nothing, or half a header); connections of clients that proved their token are kept.
    std::shared_ptr<Connection> victim;
    for (const Phase phase : {Phase::refused, Phase::fresh}) {
      for (const auto& weak : connections_) {
        auto candidate = weak.lock();
        // One that has ended already (and lives on a moment in work still queued) makes no room.
        if (candidate && !candidate->counted_out && candidate->phase() == phase && candidate->mark_reclaimed()) {
          victim = std::move(candidate);
          break;
        }
      }
      if (victim) break;
    }
    if (!victim) return false;
    ++reclaiming_;
    asio::post(victim->executor(), [victim] { victim->make_room(); });
  }
  ++live_;
  connections_.push_back(connection);
  return true;
}

void Endpoint::connection_ended(const Connection& connection) {
  std::lock_guard lock(connections_mutex_);
  connection.counted_out = true;
  --live_;
  if (connection.reclaimed()) --reclaiming_;
  if (live_ == 0 && stopping_) {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->drained_.cancel(); });
  }
}

asio::awaitable<void> Endpoint::keep_alive_ticker() {
  const auto period = std::min<std::chrono::steady_clock::duration>(settings_.keep_alive, std::chrono::seconds(1));
  for (;;) {
    {
      std::lock_guard lock(connections_mutex_);
      if (ended_ || (stopping_ && live_ == 0)) break;
      const auto now = std::chrono::steady_clock::now();
      for (const auto& weak : connections_) {
        auto connection = weak.lock();
        if (connection && connection->beat_due(now)) {
          asio::post(connection->executor(), [connection, now] { connection->beat(now); });
        }
      }
    }
    tick_.expires_after(period);
    co_await tick_.async_wait(use_tuple);
  }
}

void Endpoint::fire() {
  if (stopping_.exchange(true)) return;
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    error_code ignored;
    self->acceptor_.close(ignored);
    self->drained_.cancel();
  });
  std::lock_guard lock(connections_mutex_);
  for (const auto& weak : connections_) {
    if (auto connection = weak.lock()) {
      asio::post(connection->executor(), [connection] { connection->close_if_waiting(); });
    }
  }
}

void Endpoint::close_all() {
  std::lock_guard lock(connections_mutex_);
  for (const auto& weak : connections_) {
    if (auto connection = weak.lock()) asio::post(connection->executor(), [connection] { connection->close(); });
  }
}

bool transient_accept_error(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

asio::awaitable<void> Endpoint::refuse_connection(tcp::socket socket) {
  // Answered before its request is read: the client learns why, then the connection goes.
  beast::tcp_stream stream(std::move(socket));
  const std::string answer = too_many_connections_answer();
  stream.expires_after(std::chrono::seconds(1));
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(answer), use_tuple);
  if (!ec) {
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 4096> sink{};
    stream.expires_after(std::chrono::seconds(1));
    while (!ec) std::tie(ec, n) = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
  }
  stream.socket().close(ec);
  --refusing_;
}

asio::awaitable<void> Endpoint::serve() {
  asio::co_spawn(acceptor_.get_executor(), [self = shared_from_this()] { return self->keep_alive_ticker(); },
                 asio::detached);
  try {
    error_code ec;
    acceptor_.native_non_blocking(true, ec);
    while (!stopping_) {
      std::tie(ec) = co_await acceptor_.async_wait(tcp::acceptor::wait_read, use_tuple);
      if (stopping_) break;
      // Accepted close-on-exec: a program started meanwhile by another thread must not hold it.
      const int fd = ec ? -1 : ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      const int error = ec ? 0 : fd < 0 ? errno : 0;
      if (!ec && fd < 0) {
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) continue;
        if (transient_accept_error(error)) {
          asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(100));
          co_await pause.async_wait(use_tuple);
          continue;
        }
        ec = error_code(error, boost::system::system_category());
      }
      if (ec) {
        std::fprintf(stderr, "agent access server stopped: %s\n", ec.message().c_str());
        fire();
        break;
      }
      tcp::socket socket(placement_ ? placement_() : asio::make_strand(base_));
      socket.assign(tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      auto connection = std::make_shared<Connection>(shared_from_this(), std::move(socket));
      if (admit_connection(connection)) {
        asio::co_spawn(connection->executor(), [connection] { return connection->run(); }, asio::detached);
      } else if (refusing_.fetch_add(1) < kMaxRefusing) {
        auto refused = std::make_shared<tcp::socket>(connection->release_socket());
        asio::co_spawn(refused->get_executor(),
                       [self = shared_from_this(), refused] { return self->refuse_connection(std::move(*refused)); },
                       asio::detached);
      } else {
        --refusing_;
      }
    }
    error_code ignored;
    acceptor_.close(ignored);
    // Running requests have a moment to finish; then whatever is left is closed.
    const auto deadline = std::chrono::steady_clock::now() + settings_.stop_grace;
    for (;;) {
      {
        std::lock_guard lock(connections_mutex_);
        if (live_ == 0) break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        close_all();
        break;
      }
      drained_.expires_at(deadline);
      co_await drained_.async_wait(use_tuple);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "agent access server stopped: %s\n", e.what());
  }
  ended_ = true;
  // Nothing serves the sessions any more: they end here, not whenever the endpoint goes.
  sessions_.close();
  if (settings_.on_stopped) settings_.on_stopped();
}

// ---- one connection ------------------------------------------------------------------------------

asio::awaitable<bool> Connection::await_request() {
  // The next request must begin within the idle time, and its header be whole soon after. Its
  // first bytes are taken here, in the same step as they are read: whatever a client has sent is
  // always either still in the socket or in the buffer when the connection is judged (make_room).
  if (buffer_.size() == 0) {
    const auto deadline = std::chrono::steady_clock::now() + endpoint_->settings().idle_timeout;
    for (;;) {
      error_code ec;
      const std::size_t n = stream_.socket().read_some(buffer_.prepare(4096), ec);
      if (!ec) {
        buffer_.commit(n);
        break;
      }
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
      if (!co_await readable_before(deadline)) co_return false;
    }
  }
  stream_.expires_after(endpoint_->settings().header_timeout);
  co_return true;
}

asio::awaitable<bool> Connection::readable_before(std::chrono::steady_clock::time_point deadline) {
  if (std::chrono::steady_clock::now() >= deadline) co_return false;
  const auto round = ++wait_round_;
  wait_timer_.expires_at(deadline);
  wait_timer_.async_wait([weak = weak_from_this(), round](error_code ec) {
    const auto self = weak.lock();
    if (ec || !self || self->wait_round_ != round) return;
    error_code ignored;
    self->stream_.socket().cancel(ignored);
  });
  auto [ec] = co_await stream_.socket().async_wait(tcp::socket::wait_read, use_tuple);
  ++wait_round_;  // a time-out already on its way no longer applies
  wait_timer_.cancel();
  co_return !ec;
}

bool Connection::header_arrived() {
  // The bytes read and not yet parsed, then those still in the socket (looked at, not taken).
  constexpr std::string_view end = "\r\n\r\n";
  const auto held = buffer_.cdata();
  std::string seen(static_cast<const char*>(held.data()), held.size());
  if (seen.find(end) != std::string::npos) return true;
  std::array<char, 16 * 1024> waiting;
  const ssize_t n = ::recv(stream_.socket().native_handle(), waiting.data(), waiting.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return false;
  seen.append(waiting.data(), static_cast<std::size_t>(n));
  return seen.find(end) != std::string::npos;
}

void Connection::make_room() {
  if (phase_ == Phase::busy) return;
  if (phase_ == Phase::refused) {
    close();
    return;
  }
  const bool header_whole = (parser_ && parser_->is_header_done()) || header_arrived();
  if (phase_ == Phase::fresh && stream_.socket().is_open() && header_whole) return;
  close();
}

asio::awaitable<void> Connection::run() {
  try {
    // The first bytes of a request are read without waiting (await_request).
    error_code blocking;
    stream_.socket().non_blocking(true, blocking);
    for (;;) {
      if (blocking || endpoint_->stopping()) break;
      auto& parser = parser_.emplace();
      parser.header_limit(kMaxRequestHeader);
      parser.body_limit(boost::none);  // the limit is applied once the request is admitted
      if (!co_await await_request()) break;
      auto [ec, bytes] = co_await http::async_read_header(stream_, buffer_, parser, use_tuple);
      if (ec) {
        if (auto answer = unreadable_head_answer(ec)) {
          unread_input_ = true;
          const Request none;
          co_await write(none, *answer, false);
        }
        break;
      }
      // From here the request is read, run and answered to its end (within its deadlines).
      phase_ = Phase::busy;
      if (!co_await serve_one(parser)) break;
      phase_ = Phase::idle;
      // One chosen to make room ends after the request it had begun.
      if (reclaimed_) break;
    }
    if (unread_input_) {
      if (!proved_token_) phase_ = Phase::refused;
      co_await linger_close();
    } else {
      error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream_.socket().close(ignored);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "agent access: a connection failed: %s\n", e.what());
  }
  endpoint_->connection_ended(*this);
}

asio::awaitable<void> Connection::linger_close() {
  // Closing with unread input would reset the connection and could destroy the answer before the
  // client reads it: stop sending, drain what arrives for a moment, then close.
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16 * 1024> sink{};
  std::size_t drained = 0;
  stream_.expires_after(std::chrono::seconds(2));
  while (!ec && drained < 64 * 1024 * 1024) {
    auto [read_ec, n] = co_await stream_.async_read_some(asio::buffer(sink), use_tuple);
    ec = read_ec;
    drained += n;
  }
  stream_.socket().close(ec);
}

// One request from its whole header to its answer: the rules decide, the connection reads, writes
// and keeps the deadlines. Whether the connection serves another request after it.
asio::awaitable<bool> Connection::serve_one(http::request_parser<http::string_body>& parser) {
  auto& request = parser.get();
  const auto& settings = endpoint_->settings();
  const auto length = parser.content_length();
  const BodyFraming framing{length ? std::optional<std::uint64_t>(*length) : std::nullopt, parser.chunked()};
  auto verdict = judge_head(request, framing, endpoint_->rules());
  if (!verdict.token_proved) {
    unread_input_ = true;
    co_await write(request, *verdict.refusal, false);
    co_return false;
  }
  proved_token_ = true;
  bool keep_alive = request.keep_alive();
  if (verdict.body == BodyStep::leave) {
    unread_input_ = true;
    keep_alive = false;
  } else {
    if (verdict.body == BodyStep::continue_then_read) {
      http::response<http::empty_body> go_on{http::status::continue_, request.version()};
      stream_.expires_after(settings.write_timeout);
      auto [ec, n] = co_await http::async_write(stream_, go_on, use_tuple);
      if (ec) co_return false;
    }
    parser.body_limit(settings.max_body);
    if (!parser.is_done()) {
      stream_.expires_after(settings.body_timeout);
      auto [ec, bytes] = co_await http::async_read(stream_, buffer_, parser, use_tuple);
      if (ec) {
        if (!verdict.refusal && ec != http::error::body_limit) co_return false;
        // What is left of the body is never read: the answer ends the connection.
        unread_input_ = true;
        keep_alive = false;
        if (!verdict.refusal) verdict.refusal = body_too_large(settings.max_body);
      }
    }
  }
  if (verdict.refusal) co_return co_await write(request, *verdict.refusal, keep_alive);

  // Answers are named locals: g++ 12 may destroy a temporary in a co_await expression twice.
  auto decision = decide_request(request, endpoint_->sessions());
  if (auto* answer = std::get_if<Answer>(&decision)) co_return co_await write(request, *answer, keep_alive);
  auto& run = std::get<RunRequest>(decision);
  co_return co_await stream_reply(request, std::move(run.session), std::move(run.message), run.initialize);
}

void Connection::beat(std::chrono::steady_clock::time_point now) {
  if (!running_ || beat_writing_ || stream_failed_ || now < next_beat_.load()) return;
  next_beat_ = now + endpoint_->settings().keep_alive;
  beat_writing_ = true;
  asio::co_spawn(executor(), [self = shared_from_this()] { return self->write_beat(); }, asio::detached);
}

asio::awaitable<void> Connection::write_beat() {
  // Still running: open the stream if needed and send a comment so nothing in between gives up.
  std::string comment(kKeepAliveComment);
  error_code ec;
  if (!head_sent_) {
    head_.emplace(event_stream_head(streaming_request_->version(), streaming_request_->keep_alive(), stream_session_));
    serializer_.emplace(*head_);
    head_sent_ = true;
    stream_.expires_after(endpoint_->settings().write_timeout);
    std::tie(ec, std::ignore) = co_await http::async_write_header(stream_, *serializer_, use_tuple);
    comment = stream_opening(endpoint_->settings().retry) + comment;
  }
  if (!ec) {
    const auto chunk = http::make_chunk(asio::buffer(comment));
    stream_.expires_after(endpoint_->settings().write_timeout);
    std::tie(ec, std::ignore) = co_await asio::async_write(stream_, chunk, use_tuple);
  }
  if (ec) stream_failed_ = true;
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
  running_ = true;
  std::string payload;
  try {
    const auto reply = co_await answer_request(*session->handler, message, session->peer);
    if (initialize && reply.contains("result")) endpoint_->sessions().initialized(session);
    payload = dump_compact(reply);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "agent access: a request failed: %s\n", e.what());
    payload = dump_compact(rpc_error(message.value("id", json()), RpcError{-32603, "Internal error"}));
  }
  running_ = false;
  if (beat_writing_) {
    beat_done_ = std::make_shared<asio::steady_timer>(executor(), asio::steady_timer::time_point::max());
    co_await beat_done_->async_wait(use_tuple);
    beat_done_.reset();
  }

  const bool keep_alive = request.keep_alive() && !endpoint_->stopping();
  if (!head_sent_) {
    Answer answer = event_stream_answer(payload, endpoint_->settings().retry, stream_session_);
    co_return co_await write(request, answer, keep_alive);
  }
  if (stream_failed_) co_return false;
  error_code ec;
  const std::string event = event_field(payload);
  const auto chunk = http::make_chunk(asio::buffer(event));
  stream_.expires_after(endpoint_->settings().write_timeout);
  std::tie(ec, std::ignore) = co_await asio::async_write(stream_, chunk, use_tuple);
  const auto last = http::make_chunk_last();
  stream_.expires_after(endpoint_->settings().write_timeout);
  if (!ec) std::tie(ec, std::ignore) = co_await asio::async_write(stream_, last, use_tuple);
  // The stream was opened with the request's own keep-alive; a shutdown since then ends it here.
  co_return !ec && keep_alive;
}

asio::awaitable<bool> Connection::write(const Request& request, Answer& answer, bool keep_alive) {
  auto response = render(std::move(answer), request.version(), keep_alive);
  // A client that does not read its answer holds the connection no longer than this.
  stream_.expires_after(endpoint_->settings().write_timeout);
  auto [ec, n] = co_await http::async_write(stream_, response, use_tuple);
  co_return !ec && keep_alive;
}

}  // namespace

std::expected<BoundListener, std::string> bind_loopback(const asio::any_io_executor& executor,
                                                        ConnectionPlacement placement) {
  tcp::acceptor acceptor(asio::make_strand(executor));
  error_code ec;
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  // Opened close-on-exec: no program the desktop starts may hold the listener.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ec = error_code(errno, boost::system::system_category());
  } else {
    acceptor.assign(where.protocol(), fd, ec);
    if (ec) ::close(fd);
  }
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("could not bind a loopback port: " + ec.message());
  const auto local = acceptor.local_endpoint(ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return std::unexpected("could not read the bound port: " + ec.message());
  }
  return BoundListener{std::move(acceptor), local.port(), executor, std::move(placement)};
}

std::shared_ptr<ShutdownSignal> serve_agent_endpoint(BoundListener listener, std::string expected_authorization,
                                                     TransportSettings settings, HandlerFactory factory) {
  auto endpoint = std::make_shared<Endpoint>(std::move(listener), std::move(expected_authorization),
                                             std::move(settings), std::move(factory));
  asio::co_spawn(endpoint->serve_executor(), [endpoint] { return endpoint->serve(); }, asio::detached);
  return endpoint;
}

}  // namespace velquin::mcp
