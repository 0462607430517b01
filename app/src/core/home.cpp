#include "home.hpp"

#include "platform/folders.hpp"

namespace velquin {

std::optional<std::filesystem::path> app_home_dir() {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".tessara";
}

}  // namespace velquin
