#include "tests/fake_tessara/fake_tessara.hpp"

#include <algorithm>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tests/fake_tessara/routes.hpp"

namespace velquin::fake {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool matches(std::string_view pattern, std::string_view path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.starts_with(pattern.substr(0, pattern.size() - 1));
  }
  return pattern == path;
}

Request record(const http::request<http::string_body>& message) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  const auto question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = message.body();
  return request;
}

std::string serialize(const Reply& reply, unsigned version, bool keep_alive) {
  http::response<http::string_body> response;
  response.version(version);
  response.result(reply.status);
  for (const auto& [name, value] : reply.headers) response.insert(name, value);
  response.body() = reply.body;
  response.keep_alive(keep_alive);
  response.prepare_payload();
  std::ostringstream text;
  text << response;
  return std::move(text).str();
}

asio::awaitable<void> wait_until_stopped() {
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

Reply json_reply(unsigned status, std::string body) {
  return Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

Reply FakeTessara::Routes::answer(const Request& request) {
  if (control_api && request.path.starts_with(control_prefix)) {
    return answer_control(request, *this);
  }
  Handler handler;
  {
    std::lock_guard lock(mutex);
    log.push_back(request);
    std::size_t best = 0;
    for (const auto& entry : entries) {
      if (entry.method != request.method || !matches(entry.pattern, request.path)) continue;
      const bool exact = entry.pattern.empty() || entry.pattern.back() != '*';
      const std::size_t rank = exact ? std::string::npos : entry.pattern.size();
      if (!handler || rank > best) {
        handler = entry.handler;
        best = rank;
      }
    }
  }
  // Called unlocked, so that a handler may script the fake itself.
  if (!handler) return json_reply(404, R"({"message":"Not Found"})");
  return handler(request);
}

void FakeTessara::Routes::add(std::string method, std::string pattern, Handler handler) {
  std::lock_guard lock(mutex);
  std::erase_if(entries, [&](const Entry& e) { return e.method == method && e.pattern == pattern; });
  entries.push_back({std::move(method), std::move(pattern), std::move(handler)});
}

std::vector<Request> FakeTessara::Routes::requests() const {
  std::lock_guard lock(mutex);
  return log;
}

void FakeTessara::Routes::clear() {
  std::lock_guard lock(mutex);
  log.clear();
}

namespace {

template <class Stream>
asio::awaitable<void> serve_connection(Stream socket, std::shared_ptr<FakeTessara::Routes> routes) {
  try {
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      auto [handshake_error] = co_await socket.async_handshake(asio::ssl::stream_base::server,
                                                               asio::as_tuple(asio::use_awaitable));
      if (handshake_error) co_return;
    }
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64u << 20);
      auto [read_error, read] = co_await http::async_read(socket, buffer, parser,
                                                          asio::as_tuple(asio::use_awaitable));
      if (read_error) co_return;
      const auto& message = parser.get();
      const Reply reply = routes->answer(record(message));

      if (reply.delay.count() > 0) {
        asio::steady_timer timer(socket.get_executor(), reply.delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (reply.held.valid()) {
        asio::steady_timer tick(socket.get_executor());
        while (reply.held.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
          tick.expires_after(std::chrono::milliseconds(2));
          co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
        }
      }
      if (reply.stall == Stall::before_head) {
        co_await wait_until_stopped();
        co_return;
      }
      const std::string text = serialize(reply, message.version(), message.keep_alive());
      if (reply.stall == Stall::after_head) {
        const auto head_end = text.find("\r\n\r\n") + 4;
        const auto part = head_end + reply.body.size() / 2;
        co_await asio::async_write(socket, asio::buffer(text.data(), part),
                                   asio::as_tuple(asio::use_awaitable));
        co_await wait_until_stopped();
        co_return;
      }
      auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(text),
                                                               asio::as_tuple(asio::use_awaitable));
      if (write_error || !message.keep_alive()) co_return;
    }
  } catch (...) {
    // A broken connection ends only itself.
  }
}

asio::awaitable<void> accept_connections(tcp::acceptor acceptor, std::shared_ptr<FakeTessara::Routes> routes,
                                         std::shared_ptr<asio::ssl::context> tls) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (error) continue;
    if (tls) {
      asio::co_spawn(acceptor.get_executor(),
                     serve_connection(asio::ssl::stream<tcp::socket>(std::move(socket), *tls), routes),
                     asio::detached);
    } else {
      asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), routes), asio::detached);
    }
  }
}

std::shared_ptr<asio::ssl::context> tls_context(const TestCertificate& certificate) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->use_certificate_chain(asio::buffer(certificate.certificate_pem));
  context->use_private_key(asio::buffer(certificate.key_pem), asio::ssl::context::pem);
  return context;
}

}  // namespace

struct FakeTessara::Runner {
  std::shared_ptr<asio::ssl::context> tls;  // outlives every connection: destroyed after the context
  asio::io_context context{1};
  std::thread thread;
};

FakeTessara::FakeTessara(Options options)
    : routes_(std::make_shared<Routes>(options.control_api)), runner_(std::make_unique<Runner>()) {
  tcp::acceptor acceptor(runner_->context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  port_ = acceptor.local_endpoint().port();
  tls_ = options.tls.has_value();
  if (options.default_routes) add_default_routes(*this);
  if (options.tls) runner_->tls = tls_context(*options.tls);
  asio::co_spawn(runner_->context, accept_connections(std::move(acceptor), routes_, runner_->tls), asio::detached);
  runner_->thread = std::thread([context = &runner_->context] { context->run(); });
}

FakeTessara::~FakeTessara() { stop(); }

void FakeTessara::stop() {
  std::lock_guard lock(stop_mutex_);
  if (!runner_) return;
  runner_->context.stop();
  runner_->thread.join();
  // Destroying the context destroys every pending connection, which closes its socket.
  runner_.reset();
}

std::string FakeTessara::origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}
std::string FakeTessara::api_base() const { return origin() + "/v0"; }
std::string FakeTessara::webapp_root() const { return origin(); }

void FakeTessara::route(std::string method, std::string pattern, Handler handler) {
  routes_->add(std::move(method), std::move(pattern), std::move(handler));
}

void FakeTessara::reply(std::string method, std::string pattern, Reply reply) {
  route(std::move(method), std::move(pattern), [reply = std::move(reply)](const Request&) { return reply; });
}

std::vector<Request> FakeTessara::requests() const { return routes_->requests(); }
void FakeTessara::clear_requests() { routes_->clear(); }

unsigned short closed_loopback_port() {
  asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace velquin::fake
