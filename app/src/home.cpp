#include "home.hpp"

#include <cstdlib>
#include <string>

namespace velquin {

namespace {

const char* non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = non_empty_env("HOME")) return std::filesystem::path(home);
  if (const char* profile = non_empty_env("USERPROFILE")) return std::filesystem::path(profile);
  const char* drive = std::getenv("HOMEDRIVE");
  const char* path = std::getenv("HOMEPATH");
  if (drive != nullptr && path != nullptr) return std::filesystem::path(std::string(drive) + path);
  return std::nullopt;
}

std::optional<std::filesystem::path> app_home_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".tessara";
}

}  // namespace velquin
