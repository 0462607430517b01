// The agent activity log viewer: the log is created first, then shown with the desktop's default
// handler for text files, which is waited for. Runs in its own process so that the desktop
// settings it writes are the ones the system reads (the system reads them once per process).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "commands/agent_window.hpp"
#include "framework/shell.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::read_text;

// One desktop for the whole process, whose handler of text files and folders records its
// arguments and the sockets it holds, and exits with the code the test put in `exit_code`.
struct Desktop {
  test_support::TempDir dir{"velquin-viewer"};
  fs::path root = dir.path();
  fs::path handler = root / "viewer";
  fs::path seen = root / "seen";
  fs::path sockets = root / "sockets";
  fs::path exit_code = root / "exit-code";

  Desktop() {
    fs::create_directories(root / "data" / "applications");
    fs::create_directories(root / "config");
    std::ofstream(handler) << "#!/bin/sh\nls -l /proc/$$/fd | grep -c socket: > " << sockets
                           << "\nprintf '%s|%s\\n' \"$#\" \"$1\" >> " << seen << "\nexit \"$(cat " << exit_code
                           << ")\"\n";
    fs::permissions(handler, fs::perms::owner_all);
    std::ofstream(root / "data" / "applications" / "viewer.desktop")
        << "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" << handler.string()
        << " %f\nMimeType=text/plain;inode/directory;\n";
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\ntext/plain=viewer.desktop\ninode/directory=viewer.desktop\n";
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "none").c_str(), 1);
    std::ofstream(exit_code) << "0\n";
  }
};

Desktop& desktop() {
  static Desktop instance;
  return instance;
}

// A listening socket opened without close-on-exec, as a library might open one.
struct LeakySocket {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  LeakySocket() {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ::listen(fd, 1);
  }
  ~LeakySocket() { ::close(fd); }
};

TEST(AuditLogViewer, CreatesTheLogThenWaitsForTheTextHandler) {
  const auto& d = desktop();
  fs::remove(d.seen);
  fs::path base = d.root / "app";
  fs::path log = base / "mcp" / "audit.jsonl";

  std::ofstream(d.exit_code, std::ios::trunc) << "0\n";
  ASSERT_TRUE(velquin::show_audit_log(base).has_value());
  EXPECT_TRUE(fs::is_regular_file(log));
  EXPECT_EQ(fs::file_size(log), 0u);
  EXPECT_EQ(read_text(d.seen), "1|" + log.string() + "\n");

  std::ofstream(log) << "{\"kept\":true}\n";
  std::ofstream(d.exit_code, std::ios::trunc) << "3\n";
  auto refused = velquin::show_audit_log(base);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "could not open " + log.string() + " (" + d.handler.string() +
                                 " exited with 3). The file is there; open it by hand.");
  EXPECT_EQ(read_text(log), "{\"kept\":true}\n");
  std::ofstream(d.exit_code, std::ios::trunc) << "0\n";

  // A file where the folder should be.
  std::ofstream(d.root / "blocked");
  auto blocked = velquin::show_audit_log(d.root / "blocked");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("could not create " + (d.root / "blocked" / "mcp").string() + ": "))
      << blocked.error();
}

// The editor holds nothing of the program: a child still holding the agent server's listener kept
// the port taken after the program had closed it.
TEST(AuditLogViewer, TheEditorHoldsNoneOfTheProgramsSockets) {
  const auto& d = desktop();
  LeakySocket leaky;
  ASSERT_TRUE(velquin::show_audit_log(d.root / "app").has_value());
  EXPECT_EQ(read_text(d.sockets), "0\n");
}

// "Open Debug Logs…" and the pages' links go through the shell's launcher: its children hold none
// of the program's sockets either.
TEST(ShellLauncher, TheDesktopsHandlerHoldsNoneOfTheProgramsSockets) {
  const auto& d = desktop();
  LeakySocket leaky;
  fs::remove(d.seen);
  fs::remove(d.sockets);
  const fs::path folder = d.root / "logs";
  fs::create_directories(folder);
  ASSERT_TRUE(fw::default_launcher(folder.string()).has_value());
  // The desktop starts its handler without waiting for it.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (read_text(d.seen).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(read_text(d.seen), "1|" + folder.string() + "\n");
  EXPECT_EQ(read_text(d.sockets), "0\n");
}

TEST(AgentWindow, OffsetIsThirtyTwoLogicalPixels) {
  EXPECT_EQ(velquin::agent_window_offset(1.0), 32);
  EXPECT_EQ(velquin::agent_window_offset(1.5), 48);
  EXPECT_EQ(velquin::agent_window_offset(1.26), 40);  // 40.32 truncated
  EXPECT_EQ(velquin::agent_window_offset(1e12), 2147483647);
  EXPECT_EQ(velquin::agent_window_offset(std::unexpected(std::string("gone"))), 32);
}

}  // namespace
