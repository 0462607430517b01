// Child processes: a started child is known by its pid and held through a pidfd, so that its pid is
// never used again once the child has been reaped.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <utility>

namespace velquin::platform {

class ChildProcess {
 public:
  ChildProcess() = default;
  // Takes ownership of `pidfd` (may be -1 when the system gave none).
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
      close_pidfd();
      pid_ = std::exchange(other.pid_, -1);
      pidfd_ = std::exchange(other.pidfd_, -1);
    }
    return *this;
  }
  ~ChildProcess() { close_pidfd(); }

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }
  bool valid() const { return pid_ > 0; }

 private:
  void close_pidfd() {
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
  }

  pid_t pid_ = -1;
  int pidfd_ = -1;
};

}  // namespace velquin::platform
