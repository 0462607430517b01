// Collects one call's answer, from whatever thread it comes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "framework/command.hpp"

namespace fwtest {

struct Answer {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool resolved = false;
  fw::Json value;

  fw::Responder responder() {
    return fw::Responder([this](bool ok, fw::Json v) {
      std::lock_guard lock(mutex);
      done = true;
      resolved = ok;
      value = std::move(v);
      cv.notify_all();
    });
  }
  bool wait() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30), [this] { return done; });
  }
};

}  // namespace fwtest
