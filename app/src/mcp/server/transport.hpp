// The loopback HTTP endpoint of agent access: admission of every request (bearer token, the one
// route `/mcp`, Host and Origin), the MCP streamable-HTTP transport behind it (sessions, protocol
// version header, answers as server-sent events), and serving until the shutdown handle fires.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "mcp/server/sessions.hpp"

namespace velquin::mcp {

struct TransportSettings {
  std::uint16_t port = 0;                       // the bound port: the only allowed Host is 127.0.0.1 with it
  std::size_t max_body = 4 * 1024 * 1024;       // larger POST bodies are answered 413
  std::chrono::milliseconds keep_alive{15'000};  // comment lines while a request runs
  std::chrono::milliseconds retry{3'000};        // reconnection hint of every event stream
  std::size_t max_sessions = 1024;               // beyond it a session goes (see the session store)
  // Connections open at once. Beyond it a connection refused for want of the token, or else the
  // oldest connection that has not finished a request yet, is closed to make room; when there is
  // none, the new one is answered 503 and closed.
  std::size_t max_connections = 256;
  std::chrono::milliseconds idle_timeout{30'000};    // for a request to begin, also between requests
  std::chrono::milliseconds header_timeout{10'000};  // for a begun header to be whole
  std::chrono::milliseconds body_timeout{30'000};    // for the whole body of an admitted request
  std::chrono::milliseconds write_timeout{30'000};   // for each answer, and each chunk of an event stream
  // After the stop signal, for the running requests to finish; then every connection is closed.
  std::chrono::milliseconds stop_grace{5'000};
  std::function<void()> on_stopped;              // called once serving has ended
};

// Gives the executor that a new connection runs on, from its first read to its close. One that a
// single thread runs keeps each request's reading, handling and answering on that thread.
using ConnectionPlacement = std::function<boost::asio::any_io_executor()>;

// The bound loopback listener, before it serves.
struct BoundListener {
  boost::asio::ip::tcp::acceptor acceptor;
  std::uint16_t port = 0;
  boost::asio::any_io_executor executor;  // where the listener runs
  ConnectionPlacement placement;          // where connections run; empty: strands of `executor`
};

// Binds 127.0.0.1 with a port the system chooses. Failures are the texts the server start reports.
std::expected<BoundListener, std::string> bind_loopback(const boost::asio::any_io_executor& executor,
                                                        ConnectionPlacement placement = {});

// Tells a serving endpoint to stop: it accepts no new connection, closes the connections between
// requests, gives the requests that run the stop's grace time to finish and closes what is left;
// then the serving task ends. Firing twice is harmless.
class ShutdownSignal {
 public:
  virtual ~ShutdownSignal() = default;
  virtual void fire() = 0;
};

// Starts serving on the listener (a task on the listener's executor that nobody awaits) and gives
// the signal that stops it. `expected_authorization` is "Bearer {token}". When serving ends with an
// error, "agent access server stopped: {e}" goes to standard error.
std::shared_ptr<ShutdownSignal> serve_agent_endpoint(BoundListener listener, std::string expected_authorization,
                                                     TransportSettings settings, HandlerFactory factory);

}  // namespace velquin::mcp
