// The application lock held by engine code that must let go of it for a while (to kill an engine,
// list a folder, probe a process) and take it again.
#pragma once

#include <optional>

#include "core/state.hpp"

namespace velquin {

class StateLock {
 public:
  explicit StateLock(AppState& state) : state_(state) { relock(); }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  void unlock() { guard_.reset(); }
  void relock() { guard_.emplace(lock_app_state(state_)); }
  bool held() const { return guard_.has_value(); }

  AppStateRecord& operator*() const { return **guard_; }
  AppStateRecord* operator->() const { return &**guard_; }

 private:
  AppState& state_;
  std::optional<AppStateGuard> guard_;
};

}  // namespace velquin
