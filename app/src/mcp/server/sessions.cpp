/*
 * Keeps the open sessions in a list ordered by use, with an index from id to list position. One
 * mutex guards both, and they change together. Handlers are told of openings and closings under
 * that mutex, so they must not call back into the store.
 */
#include "mcp/server/sessions.hpp"

#include <optional>

#include "mcp/server/protection.hpp"

namespace velquin::mcp {

// A cap of 0 becomes 1; otherwise `create` would look for a victim in an empty list.
SessionStore::SessionStore(std::size_t cap, HandlerFactory factory)
    : cap_(cap == 0 ? 1 : cap), factory_(std::move(factory)) {}

std::shared_ptr<McpSession> SessionStore::create(std::chrono::steady_clock::time_point now) {
  auto session = std::make_shared<McpSession>();
  session->id = random_hex(16);
  // Made before the lock is taken, so the factory does not hold up other callers.
  session->handler = factory_();
  session->opened = now;
  std::lock_guard lock(mutex_);
  while (order_.size() >= cap_) drop(victim(now));
  order_.push_front(session);
  index_[session->id] = order_.begin();
  return session;
}

std::shared_ptr<McpSession> SessionStore::find(std::string_view id, bool request) {
  std::lock_guard lock(mutex_);
  const auto it = index_.find(std::string(id));
  if (it == index_.end()) return nullptr;
  // Splicing moves the node without invalidating iterators, so the index entry stays right.
  order_.splice(order_.begin(), order_, it->second);
  if (request) (*it->second)->in_use = true;
  return *it->second;
}

void SessionStore::initialized(const std::shared_ptr<McpSession>& session) {
  std::lock_guard lock(mutex_);
  if (closed_ || !index_.contains(session->id)) return;
  const auto info = session->peer.get();
  session->handler->session_opened(session->id, info ? info->client_info : nlohmann::json());
  session->listed = true;
}

bool SessionStore::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto it = index_.find(std::string(id));
  if (it == index_.end()) return false;
  drop(it->second);
  return true;
}

void SessionStore::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  while (!order_.empty()) drop(std::prev(order_.end()));
}

bool SessionStore::contains(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return index_.contains(std::string(id));
}

// Under the lock.
void SessionStore::drop(Order::iterator it) {
  // A copy, because erasing the list entry may release the last other reference while the session
  // is still needed below.
  const auto session = *it;
  index_.erase(session->id);
  order_.erase(it);
  if (session->listed) session->handler->session_closed(session->id);
}

// Under the lock, with the store full.
SessionStore::Order::iterator SessionStore::victim(std::chrono::steady_clock::time_point now) {
  std::optional<Order::iterator> least_used, newcomer_to_go;  // the least recently used of each
  std::size_t newcomers = 0;
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    const auto& session = *it;
    // `base()` points one past the element `it` refers to, hence the step back.
    const auto at = std::prev(it.base());
    if (session->in_use) {
      if (!least_used) least_used = at;
    } else if (now - session->opened >= kFirstRequestGrace) {
      return at;
    } else {
      ++newcomers;
      if (!newcomer_to_go) newcomer_to_go = at;
    }
  }
  // With a cap of 64 the share is 4: a fifth newcomer makes a newcomer go, while up to four leave
  // the session in use to go.
  if (newcomer_to_go && (newcomers > cap_ / kShelteredShare || !least_used)) return *newcomer_to_go;
  return *least_used;
}

}  // namespace velquin::mcp
