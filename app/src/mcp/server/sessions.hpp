// The MCP sessions of the loopback endpoint: each names the handler that serves it and what its
// client said in `initialize`. The store holds a bounded number of them; who goes when it is full
// is its whole policy, kept apart from any connection so that it can be judged on its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mcp/protocol/protocol.hpp"

namespace velquin::mcp {

// Makes the request handler of a new MCP session.
using HandlerFactory = std::function<std::shared_ptr<ServerHandler>()>;

struct McpSession {
  std::string id;
  std::shared_ptr<ServerHandler> handler;
  SessionPeer peer;
  std::chrono::steady_clock::time_point opened;
  // Set by the first request after `initialize` (notifications do not count): the session is in
  // use by a client, not one that was opened and left.
  std::atomic<bool> in_use{false};
  // Its client is listed with the handler (after a successful `initialize`, until the session goes).
  bool listed = false;
};

// Sessions live until DELETE or until the cap pushes one out; an agent's bridge never initialises
// again, so idle time alone never ends a session. The cap's rule: a new session pushes out the least
// recently used session that has carried no request since its `initialize` and is past its grace;
// then, while more newcomers are within their grace than the store shelters, the least recently
// used of them; only then the least recently used session in use, and last a newcomer. Sessions
// that a client opens and leaves therefore make room for each other, not at the cost of a bridge
// that is connected and idle, nor of a client that has only just opened its session.
// Every member may be called from any thread.
class SessionStore {
 public:
  // A session just opened has this long to make its first request before it counts as opened and
  // left: a client that calls at once after `initialize` must not lose its session to a
  // neighbour's `initialize` in between.
  static constexpr std::chrono::seconds kFirstRequestGrace{10};
  // At most this share of the store (one in 16) is sheltered as newcomers at once; beyond it the
  // least recently used of them goes first, so that a burst of `initialize` costs the sessions in
  // use no more than that share. A store too small for one newcomer shelters none.
  static constexpr std::size_t kShelteredShare = 16;

  SessionStore(std::size_t cap, HandlerFactory factory);

  // A new session with a fresh id and handler, opened at `now`, making room when the store is full.
  std::shared_ptr<McpSession> create(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // The session named `id`, now the most recently used; `request` marks it in use.
  std::shared_ptr<McpSession> find(std::string_view id, bool request);

  // After a successful `initialize`: the handler lists the session's client, unless the session
  // has gone meanwhile (its end would then never unlist it).
  void initialized(const std::shared_ptr<McpSession>& session);

  // Ends the session named `id`; false when there is none.
  bool remove(std::string_view id);

  // Every session ends, as when the server stops; a session that a connection still finishing
  // opens after this is not listed. This runs where serving ends, never in a destructor: the
  // endpoint may go with the last handle to it, which its owner may drop under its own lock.
  void close();

  // Whether a session named `id` is held, without counting as its use.
  bool contains(std::string_view id) const;

 private:
  using Order = std::list<std::shared_ptr<McpSession>>;

  void drop(Order::iterator it);
  Order::iterator victim(std::chrono::steady_clock::time_point now);

  mutable std::mutex mutex_;
  std::size_t cap_;
  HandlerFactory factory_;
  bool closed_ = false;
  Order order_;  // most recently used first
  std::unordered_map<std::string, Order::iterator> index_;
};

}  // namespace velquin::mcp
