// A private home for each test, with the run's log folder in it, and helpers to read what the
// program left there.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/build_settings.hpp"
#include "core/state.hpp"
#include "sync/session.hpp"
#include "tests/support/private_home.hpp"

namespace velquin::testing {

namespace fs = std::filesystem;

using test_support::read_text;
using test_support::write_text;

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class KeyHome : public ::testing::Test {
 public:
  void SetUp() override {
    private_home.use();
    for (const char* name : {"USERPROFILE", "HOMEDRIVE", "HOMEPATH"}) unsetenv(name);
    // The run's log folder, so that uploader.log lines land where the test can read them.
    SESSION_DIR.reset_for_tests();
    SESSION_DIR.set(root / "data" / "sessions" / "s-1-1");
    fs::create_directories(tool_dir() / "logs" / "s-1-1");
    state = new_app_state();
  }

  void TearDown() override {
    SESSION_DIR.reset_for_tests();
  }

  fs::path tool_dir() const { return home / ".tessara"; }
  fs::path key_file() const { return tool_dir() / "env"; }
  fs::path legacy_file() const { return root / "config" / std::string(build::identifier) / "credentials"; }
  fs::path uploader_log() const { return tool_dir() / "logs" / "s-1-1" / "uploader.log"; }

  void write_legacy(std::string_view text) const {
    fs::create_directories(legacy_file().parent_path());
    write_text(legacy_file(), text);
  }

  void write_key_file_text(std::string_view text) const {
    fs::create_directories(tool_dir());
    write_text(key_file(), text);
  }

  // The uploader log's messages, without their time stamps.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(uploader_log()));
    for (std::string line; std::getline(in, line);) {
      const auto blank = line.find("] ");
      lines.push_back(blank == std::string::npos ? line : line.substr(blank + 2));
    }
    return lines;
  }

  test_support::PrivateHome private_home{"velquin-key"};
  const fs::path root = private_home.root();
  const fs::path home = private_home.home();
  AppStateHandle state;
};

}  // namespace velquin::testing
