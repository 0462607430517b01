// A private home for each test: HOME, the XDG folders and the run's log folder under a fresh
// temporary directory, VELQUIN_API_KEY unset, and helpers to read what the program left there.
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

namespace velquin::testing {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class KeyHome : public ::testing::Test {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/velquin-key-XXXXXX";
    root = ::mkdtemp(pattern);
    home = root / "home";
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    for (const char* name : {"VELQUIN_API_KEY", "USERPROFILE", "HOMEDRIVE", "HOMEPATH"}) unsetenv(name);
    // The run's log folder, so that uploader.log lines land where the test can read them.
    SESSION_DIR.reset_for_tests();
    SESSION_DIR.set(root / "data" / "sessions" / "s-1-1");
    fs::create_directories(tool_dir() / "logs" / "s-1-1");
    state = new_app_state();
  }

  void TearDown() override {
    SESSION_DIR.reset_for_tests();
    std::error_code ignored;
    fs::remove_all(root, ignored);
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

  fs::path root;
  fs::path home;
  AppStateHandle state;
};

}  // namespace velquin::testing
