#include "platform/folders.hpp"

#include <cstdlib>
#include <system_error>

namespace velquin::platform {
namespace {

const char* env(const char* name) { return std::getenv(name); }

bool set_and_not_empty(const char* value) { return value != nullptr && *value != '\0'; }

// "~" of the XDG rules: the home folder, which must be absolute to anchor anything.
FolderResult<std::filesystem::path> xdg_home() {
  auto home = home_dir();
  if (!home) return home;
  if (!home->is_absolute())
    return std::unexpected("the home folder \"" + home->string() + "\" is not an absolute path");
  return home;
}

FolderResult<std::filesystem::path> xdg_folder(const char* variable, const char* fallback) {
  if (const char* value = env(variable); value != nullptr) {
    std::filesystem::path path(value);
    // The XDG rules say a relative value is invalid and must be ignored.
    if (path.is_absolute()) return path;
  }
  auto home = xdg_home();
  if (!home) return home;
  return *home / fallback;
}

}  // namespace

FolderResult<std::filesystem::path> home_dir() {
  if (const char* home = env("HOME"); set_and_not_empty(home)) return std::filesystem::path(home);
  if (const char* profile = env("USERPROFILE"); set_and_not_empty(profile)) return std::filesystem::path(profile);
  const char* drive = env("HOMEDRIVE");
  const char* path = env("HOMEPATH");
  if (drive != nullptr && path != nullptr) return std::filesystem::path(std::string(drive) + path);
  return std::unexpected(std::string("no home folder: HOME is not set"));
}

FolderResult<std::filesystem::path> local_data_dir() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

FolderResult<std::filesystem::path> roaming_data_dir() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }

FolderResult<std::filesystem::path> app_data_dir(std::string_view identifier) {
  auto base = local_data_dir();
  if (!base) return base;
  return *base / identifier;
}

FolderResult<std::filesystem::path> app_roaming_dir(std::string_view identifier) {
  auto base = roaming_data_dir();
  if (!base) return base;
  return *base / identifier;
}

FolderResult<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("could not read /proc/self/exe: " + ec.message());
  return path;
}

FolderResult<std::filesystem::path> current_executable_dir() {
  auto exe = current_executable();
  if (!exe) return exe;
  if (!exe->has_parent_path()) return std::unexpected("the executable " + exe->string() + " has no folder");
  return exe->parent_path();
}

}  // namespace velquin::platform
