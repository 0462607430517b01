// The real program with a compiled-in text of its context broken (a test build allows that): it
// must end with status 101 after one line on standard error, before any window could exist. It
// runs without a display, so getting as far as the window system would fail differently.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/build_settings.hpp"
#include "tests/support/private_home.hpp"

namespace {

struct Outcome {
  int status = -1;
  std::string standard_error;
};

Outcome run_program(const test_support::PrivateHome& home, const std::vector<std::string>& extra_environment) {
  std::vector<std::string> environment;
  for (auto& entry : home.environment(extra_environment)) {
    if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=")) continue;
    environment.push_back(std::move(entry));
  }
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  std::string program = VELQUIN_UPLOADER_PATH;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  Outcome outcome;
  if (spawned != 0) {
    close(pipe_fds[0]);
    return outcome;
  }
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) outcome.standard_error.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

TEST(ProgramEntry, BrokenContextEndsWithStatus101AndOneLine) {
  if (!velquin::build::testing) GTEST_SKIP() << "only a test build can break the context";
  const test_support::PrivateHome home("velquin-ctx-entry");
  const Outcome outcome = run_program(home, {"VELQUIN_TEST_BREAK_CONTEXT=0.4"});
  EXPECT_EQ(outcome.status, 101);
  EXPECT_EQ(outcome.standard_error,
            "the generated application context panicked during its creation: invalid version \"0.4\": "
            "unexpected end of input while parsing version\n");
}

}  // namespace
