#include "platform/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "platform/procfs.hpp"

extern char** environ;

namespace velquin::platform {

ChildProcess::State ChildProcess::try_wait() {
  if (!valid()) return State::unknown;
  if (reaped_) return State::exited;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return State::running;
  if (r == pid_) {
    reaped_ = true;
    return State::exited;
  }
  return State::unknown;
}

void ChildProcess::wait() {
  if (!valid() || reaped_) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  // Reaped now, or not ours to wait for (ECHILD): either way the pid must not be used again.
  reaped_ = true;
}

void ChildProcess::kill_tree() {
  if (!valid() || reaped_) return;
  // Until it is reaped the child's pid (and so its group id) cannot be reused.
  kill_process_tree(pid_);
}

namespace {

class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    ok_ = ::posix_spawnattr_init(&attr_) == 0 && ok_;
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Output to the given descriptors (none: shared with this process), in a process group of its own
  // or not.
  int prepare(std::optional<std::pair<int, int>> output, bool own_group) {
    if (!ok_) return ENOMEM;
    if (output) {
      if (int e = ::posix_spawn_file_actions_adddup2(&actions_, output->first, 1)) return e;
      if (int e = ::posix_spawn_file_actions_adddup2(&actions_, output->second, 2)) return e;
    }
    // Whatever another thread or library opened without close-on-exec (a listening socket, a
    // client's connection) stays out of the child.
    if (int e = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return e;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (int e = ::posix_spawnattr_setsigmask(&attr_, &none)) return e;
    if (int e = ::posix_spawnattr_setsigdefault(&attr_, &all)) return e;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      if (int e = ::posix_spawnattr_setpgroup(&attr_, 0)) return e;
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    return ::posix_spawnattr_setflags(&attr_, flags);
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  bool ok_ = false;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

std::expected<ChildProcess, std::error_code> spawn_process(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args, int stdout_fd,
                                                           int stderr_fd) {
  SpawnSetup setup;
  if (int e = setup.prepare(std::pair{stdout_fd, stderr_fd}, true))
    return std::unexpected(std::error_code(e, std::generic_category()));
  std::vector<char*> argv;
  std::string program_text = program.string();
  argv.push_back(program_text.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (int e = ::posix_spawn(&pid, program_text.c_str(), setup.actions(), setup.attr(), argv.data(), environ))
    return std::unexpected(std::error_code(e, std::generic_category()));
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return ChildProcess(pid, pidfd < 0 ? -1 : pidfd);
}

std::expected<int, std::error_code> run_program(const std::string& program, const std::vector<std::string>& args) {
  SpawnSetup setup;
  if (int e = setup.prepare(std::nullopt, false)) return std::unexpected(std::error_code(e, std::generic_category()));
  std::vector<std::string> copies;
  copies.reserve(args.size() + 1);
  copies.push_back(program);
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (int e = ::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ))
    return std::unexpected(std::error_code(e, std::generic_category()));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace velquin::platform
