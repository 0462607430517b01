// A value written at most once per process and then read from any thread without blocking.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

namespace velquin {

template <class T>
class OnceCell {
 public:
  // Stores the value when the cell is still empty; gives false (and keeps the first) otherwise.
  bool set(T value) {
    std::lock_guard lock(write_);
    if (published_.load(std::memory_order_acquire) != nullptr) return false;
    storage_.emplace(std::move(value));
    published_.store(&*storage_, std::memory_order_release);
    return true;
  }

  // The stored value, or null while the cell is empty.
  const T* get() const { return published_.load(std::memory_order_acquire); }

  // Test builds only: forget the value so that one process can go through several set-ups.
  void reset_for_tests() {
    std::lock_guard lock(write_);
    published_.store(nullptr, std::memory_order_release);
    storage_.reset();
  }

 private:
  std::mutex write_;
  std::optional<T> storage_;
  std::atomic<const T*> published_{nullptr};
};

}  // namespace velquin
