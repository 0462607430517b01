// Child processes: a started child is known by its pid and held through a pidfd, so that its pid is
// never used again once the child has been reaped.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velquin::platform {

class ChildProcess {
 public:
  enum class State { running, exited, unknown };

  ChildProcess() = default;
  // Takes ownership of `pidfd` (may be -1 when the system gave none).
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        pidfd_(std::exchange(other.pidfd_, -1)),
        reaped_(std::exchange(other.reaped_, false)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
      close_pidfd();
      pid_ = std::exchange(other.pid_, -1);
      pidfd_ = std::exchange(other.pidfd_, -1);
      reaped_ = std::exchange(other.reaped_, false);
    }
    return *this;
  }
  ~ChildProcess() { close_pidfd(); }

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }
  bool valid() const { return pid_ > 0; }

  // Asks without waiting whether the child has exited (reaping it when it has). `unknown` when
  // the question fails.
  State try_wait();
  // Waits for the child's exit and reaps it; nothing when it is reaped already.
  void wait();
  // SIGKILL to the child's process group, the child and its descendants; nothing once reaped.
  void kill_tree();

 private:
  void close_pidfd() {
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
  }

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
};

// Starts `program` with `args` (argv[1]...) in a process group of its own, standard output and
// standard error on the given descriptors (standard input inherited), every other descriptor
// closed in the child. A program that cannot be executed fails here.
std::expected<ChildProcess, std::error_code> spawn_process(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args, int stdout_fd,
                                                           int stderr_fd);

// Runs `program` (looked up in PATH when it names no folder) with `args`, sharing standard input,
// output and error with this process, every other descriptor closed in the child, and waits for it.
// Its exit code, or 128 plus the number of the signal that ended it.
std::expected<int, std::error_code> run_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace velquin::platform
