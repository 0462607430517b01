#include "core/home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

struct EnvCase {
  const char* home;
  const char* userprofile;
  const char* homedrive;
  const char* homepath;
  std::optional<std::string> expected_home;  // the folder that holds .tessara
};

void set_or_unset(const char* name, const char* value) {
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

TEST(AppHomeDir, FollowsTheHomePreferenceOrder) {
  const EnvCase cases[] = {
      {"/h", "/u", "C:", "\\p", "/h"},
      {"", "/u", nullptr, nullptr, "/u"},
      {nullptr, "", "C:", "\\Users\\x", "C:\\Users\\x"},
      {nullptr, nullptr, "", "", ""},
      {nullptr, nullptr, "C:", nullptr, std::nullopt},
      {nullptr, nullptr, nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    set_or_unset("HOME", c.home);
    set_or_unset("USERPROFILE", c.userprofile);
    set_or_unset("HOMEDRIVE", c.homedrive);
    set_or_unset("HOMEPATH", c.homepath);
    auto dir = velquin::app_home_dir();
    ASSERT_EQ(dir.has_value(), c.expected_home.has_value());
    if (dir) {
      EXPECT_EQ(*dir, std::filesystem::path(*c.expected_home) / ".tessara");
    }
  }
}

}  // namespace
