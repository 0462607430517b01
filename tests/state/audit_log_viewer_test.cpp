// The agent activity log viewer: the log is created first, then shown with the desktop's default
// handler for text files, which is waited for. Runs in its own process so that the desktop
// settings it writes are the ones the system reads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent_window.hpp"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AuditLogViewer, CreatesTheLogThenWaitsForTheTextHandler) {
  fs::path root = fs::temp_directory_path() / ("velquin-viewer-" + std::to_string(::getpid()));
  fs::create_directories(root / "data" / "applications");
  fs::create_directories(root / "config");
  fs::path handler = root / "viewer";
  fs::path seen = root / "seen";
  fs::path exit_code = root / "exit-code";
  std::ofstream(handler) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> " << seen << "\nexit \"$(cat "
                         << exit_code << ")\"\n";
  fs::permissions(handler, fs::perms::owner_all);
  std::ofstream(root / "data" / "applications" / "viewer.desktop")
      << "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" << handler.string() << " %f\nMimeType=text/plain;\n";
  std::ofstream(root / "config" / "mimeapps.list") << "[Default Applications]\ntext/plain=viewer.desktop\n";
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (root / "none").c_str(), 1);

  fs::path base = root / "app";
  fs::path log = base / "mcp" / "audit.jsonl";

  std::ofstream(exit_code) << "0\n";
  ASSERT_TRUE(velquin::show_audit_log(base).has_value());
  EXPECT_TRUE(fs::is_regular_file(log));
  EXPECT_EQ(fs::file_size(log), 0u);
  EXPECT_EQ(read(seen), "1|" + log.string() + "\n");

  std::ofstream(log) << "{\"kept\":true}\n";
  std::ofstream(exit_code, std::ios::trunc) << "3\n";
  auto refused = velquin::show_audit_log(base);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "could not open " + log.string() + " (" + handler.string() +
                                 " exited with 3). The file is there; open it by hand.");
  EXPECT_EQ(read(log), "{\"kept\":true}\n");

  // A file where the folder should be.
  std::ofstream(root / "blocked");
  auto blocked = velquin::show_audit_log(root / "blocked");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("could not create " + (root / "blocked" / "mcp").string() + ": "))
      << blocked.error();
  fs::remove_all(root);
}

TEST(AgentWindow, OffsetIsThirtyTwoLogicalPixels) {
  EXPECT_EQ(velquin::agent_window_offset(1.0), 32);
  EXPECT_EQ(velquin::agent_window_offset(1.5), 48);
  EXPECT_EQ(velquin::agent_window_offset(1.26), 40);  // 40.32 truncated
  EXPECT_EQ(velquin::agent_window_offset(1e12), 2147483647);
  EXPECT_EQ(velquin::agent_window_offset(std::unexpected(std::string("gone"))), 32);
}

}  // namespace
