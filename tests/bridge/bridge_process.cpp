#include "bridge_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace velquin::bridge::testing {
namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_end = fds[0];
    write_end = fds[1];
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t actions{};
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

Outcome run_bridge(const std::vector<std::string>& environment, std::string_view input) {
  // The program may end before it has read its input; writing on must not end this process.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe in, out, err;
  SpawnActions spawn;
  posix_spawn_file_actions_adddup2(&spawn.actions, in.read_end, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&spawn.actions, out.write_end, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&spawn.actions, err.write_end, STDERR_FILENO);
  // Sockets of the test's servers must not live on in the program (a listener it inherited would
  // keep answering after the server went away).
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);

  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  char name[] = "velquin-mcp";
  char* argv[] = {name, nullptr};

  pid_t pid = -1;
  if (posix_spawn(&pid, VELQUIN_MCP_PATH, &spawn.actions, nullptr, argv, envp.data()) != 0)
    throw std::runtime_error("could not start " VELQUIN_MCP_PATH);
  in.close_read();
  out.close_write();
  err.close_write();
  ::fcntl(in.write_end, F_SETFL, O_NONBLOCK);

  Outcome outcome;
  std::size_t written = 0;
  if (input.empty()) in.close_write();
  while (out.read_end >= 0 || err.read_end >= 0) {
    std::array<pollfd, 3> fds{{{in.write_end, POLLOUT, 0}, {out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in.write_end >= 0 && fds[0].revents != 0) {
      const ssize_t n = ::write(in.write_end, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN) || written == input.size()) in.close_write();
    }
    auto drain = [](Pipe& pipe, short revents, std::string& into) {
      if (pipe.read_end < 0 || revents == 0) return;
      std::array<char, 4096> buffer{};
      const ssize_t n = ::read(pipe.read_end, buffer.data(), buffer.size());
      if (n > 0) into.append(buffer.data(), static_cast<std::size_t>(n));
      else if (n == 0 || errno != EAGAIN) pipe.close_read();
    };
    drain(out, fds[1].revents, outcome.out);
    drain(err, fds[2].revents, outcome.err);
  }
  in.close_write();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

}  // namespace velquin::bridge::testing
