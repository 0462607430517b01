/*
 * Answers the base URLs from the build settings, or in a test build from environment variables,
 * which are read again at each call.
 */
#include "common/settings.hpp"

#include <cstdlib>
#include <string_view>

#include "common/build_settings.hpp"

namespace velquin {
namespace {

// An unset variable and an empty one both fall back to the built-in value, so a test cannot ask
// for an empty URL.
std::string setting(std::string_view built_in, [[maybe_unused]] const char* test_variable) {
  if constexpr (build::testing) {
    // Test builds only: a release build must never let the environment redirect the key.
    if (const char* value = std::getenv(test_variable); value != nullptr && *value != '\0') {
      return value;
    }
  }
  return std::string(built_in);
}

}  // namespace

std::string api_base() { return setting(build::public_api_base, "VELQUIN_TEST_API_BASE"); }

std::string webapp_root() { return setting(build::webapp_root, "VELQUIN_TEST_WEBAPP_ROOT"); }

std::optional<std::string> webapp_test_certificate() {
  if constexpr (build::testing) {
    if (const char* value = std::getenv("VELQUIN_TEST_WEBAPP_CA"); value != nullptr && *value != '\0') return value;
  }
  return std::nullopt;
}

}  // namespace velquin
