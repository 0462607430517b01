// The test build's reading of the Tessara base URLs.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/build_settings.hpp"
#include "common/settings.hpp"

namespace velquin {
namespace {

// The suites reach the fake Tessara over plain http on loopback, which only a test build allows:
// building them must have made this a test build.
TEST(Settings, TheSuitesAreBuiltAsATestBuild) { EXPECT_TRUE(build::testing); }

// Only a test build may be redirected; a release build keeps its built-in URLs whatever is set.
TEST(Settings, TestBuildTakesTheBaseUrlsFromTheEnvironmentWhenSet) {
  const std::string api = build::testing ? "http://127.0.0.1:9/v0" : std::string(build::public_api_base);
  const std::string webapp = build::testing ? "http://127.0.0.1:9" : std::string(build::webapp_root);
  struct Case { const char* api; const char* webapp; std::string want_api; std::string want_webapp; };
  const Case cases[] = {
      {nullptr, nullptr, std::string(build::public_api_base), std::string(build::webapp_root)},
      {"", "", std::string(build::public_api_base), std::string(build::webapp_root)},
      {"http://127.0.0.1:9/v0", "http://127.0.0.1:9", api, webapp},
  };
  for (const auto& c : cases) {
    c.api ? setenv("VELQUIN_TEST_API_BASE", c.api, 1) : unsetenv("VELQUIN_TEST_API_BASE");
    c.webapp ? setenv("VELQUIN_TEST_WEBAPP_ROOT", c.webapp, 1) : unsetenv("VELQUIN_TEST_WEBAPP_ROOT");
    EXPECT_EQ(api_base(), c.want_api);
    EXPECT_EQ(webapp_root(), c.want_webapp);
  }
  unsetenv("VELQUIN_TEST_API_BASE");
  unsetenv("VELQUIN_TEST_WEBAPP_ROOT");
}

}  // namespace
}  // namespace velquin
