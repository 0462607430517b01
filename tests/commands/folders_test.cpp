#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "platform/folders.hpp"

namespace {

const char* const variables[] = {"HOME", "USERPROFILE", "HOMEDRIVE", "HOMEPATH", "XDG_DATA_HOME",
                                 "XDG_CONFIG_HOME"};

// Sets exactly the given variables for one case and puts the process environment back afterwards.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : variables) {
      if (const char* old = std::getenv(name)) saved_[name] = old;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    for (const char* name : variables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

struct FolderCase {
  std::map<std::string, std::string> env;
  std::optional<std::string> data;     // app data folder, or none for a failure
  std::optional<std::string> roaming;  // app roaming folder
};

TEST(Folders, FollowTheXdgRulesFromTheHomeFolder) {
  const FolderCase cases[] = {
      {{{"HOME", "/h"}}, "/h/.local/share/id", "/h/.config/id"},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}}, "/d/id", "/c/id"},
      // A relative XDG value is ignored.
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "d"}, {"XDG_CONFIG_HOME", ""}}, "/h/.local/share/id", "/h/.config/id"},
      // An empty HOME gives way to USERPROFILE, then to HOMEDRIVE with HOMEPATH.
      {{{"HOME", ""}, {"USERPROFILE", "/u"}}, "/u/.local/share/id", "/u/.config/id"},
      {{{"HOMEDRIVE", "/dr"}, {"HOMEPATH", "/p"}}, "/dr/p/.local/share/id", "/dr/p/.config/id"},
      // No home folder: only absolute XDG values still resolve.
      {{}, std::nullopt, std::nullopt},
      {{{"XDG_DATA_HOME", "/d"}}, "/d/id", std::nullopt},
      // A relative home folder cannot anchor the fallback.
      {{{"HOME", "rel"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnvironment env(c.env);
    auto data = velquin::platform::app_data_dir("id");
    auto roaming = velquin::platform::app_roaming_dir("id");
    ASSERT_EQ(data.has_value(), c.data.has_value()) << (data ? data->string() : data.error());
    ASSERT_EQ(roaming.has_value(), c.roaming.has_value()) << (roaming ? roaming->string() : roaming.error());
    if (c.data) {
      EXPECT_EQ(data->string(), *c.data);
    } else {
      EXPECT_FALSE(data.error().empty());
    }
    if (c.roaming) {
      EXPECT_EQ(roaming->string(), *c.roaming);
    }
  }
}

TEST(Folders, HomeFolderPreference) {
  {
    ScopedEnvironment env(std::map<std::string, std::string>{{"HOMEDRIVE", ""}, {"HOMEPATH", ""}});
    auto home = velquin::platform::home_dir();
    ASSERT_TRUE(home.has_value());  // both set: used as it is, even empty
    EXPECT_EQ(home->string(), "");
  }
  {
    ScopedEnvironment env(std::map<std::string, std::string>{{"HOMEDRIVE", "C:"}});
    EXPECT_FALSE(velquin::platform::home_dir().has_value());
  }
}

TEST(Folders, ExecutableFolderContainsTheRunningTest) {
  auto exe = velquin::platform::current_executable();
  auto dir = velquin::platform::current_executable_dir();
  ASSERT_TRUE(exe && dir);
  EXPECT_EQ(exe->parent_path(), *dir);
  EXPECT_EQ(exe->filename(), "state_core_tests");
}

}  // namespace
