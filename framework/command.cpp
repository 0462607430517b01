#include "framework/command.hpp"

#include <mutex>

namespace fw {

struct Responder::Shared {
  std::mutex mutex;
  Sink sink;
  bool answered = false;
};

Responder::Responder(Sink sink) : shared_(std::make_shared<Shared>()) { shared_->sink = std::move(sink); }

namespace {
template <class Shared, class Sink>
Sink take_sink(Shared& shared) {
  std::lock_guard lock(shared.mutex);
  if (shared.answered) return {};
  shared.answered = true;
  return std::move(shared.sink);
}
}  // namespace

void Responder::resolve(Json value) {
  if (!shared_) return;
  if (auto sink = take_sink<Shared, Sink>(*shared_)) sink(true, std::move(value));
}

void Responder::reject(Json value) {
  if (!shared_) return;
  if (auto sink = take_sink<Shared, Sink>(*shared_)) sink(false, std::move(value));
}

bool Responder::answered() const {
  if (!shared_) return false;
  std::lock_guard lock(shared_->mutex);
  return shared_->answered;
}

}  // namespace fw
