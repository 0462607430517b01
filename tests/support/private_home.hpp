// A private home for a test: HOME and the XDG data, configuration and cache folders in a fresh
// temporary folder, for this process or for a program the test starts, with no laboratory key
// taken from the user's environment.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace test_support {

class PrivateHome {
 public:
  explicit PrivateHome(std::string_view name = "velquin-home") : dir_(name) {
    std::filesystem::create_directories(home());
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path data() const { return root() / "data"; }
  std::filesystem::path config() const { return root() / "config"; }
  std::filesystem::path cache() const { return root() / "cache"; }

  // Makes the XDG folders as well, for a test that writes into them before the program does.
  void create_folders() const {
    for (const auto& folder : {data(), config(), cache()}) std::filesystem::create_directories(folder);
  }

  // Points this process at the private home.
  void use() const {
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("XDG_DATA_HOME", data().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache().c_str(), 1);
    ::unsetenv("VELQUIN_API_KEY");
  }

  // The entries ("NAME=value") that point a program the test starts at the private home.
  std::vector<std::string> variables() const {
    return {"HOME=" + home().string(), "XDG_DATA_HOME=" + data().string(), "XDG_CONFIG_HOME=" + config().string(),
            "XDG_CACHE_HOME=" + cache().string()};
  }

  // This process's environment with the private home in place of the user's, and `extra`
  // ("NAME=value") added: for a program the test starts.
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      bool replaced = false;
      for (std::string_view name : {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=", "VELQUIN_API_KEY="})
        replaced = replaced || entry.starts_with(name);
      if (!replaced) env.emplace_back(entry);
    }
    for (auto& entry : variables()) env.push_back(std::move(entry));
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

 private:
  TempDir dir_;
};

}  // namespace test_support
