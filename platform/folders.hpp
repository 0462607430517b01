// Where the program keeps its files on Linux: the per-user data and configuration folders of the
// XDG base-directory rules, the user's home folder and the running executable.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velquin::platform {

// Each failure is a text that completes a sentence such as "failed to resolve app data directory: {e}".
template <class T>
using FolderResult = std::expected<T, std::string>;

// The home folder: HOME when set and not empty, else USERPROFILE when set and not empty, else
// HOMEDRIVE followed directly by HOMEPATH when both are set (even when that gives an empty text).
FolderResult<std::filesystem::path> home_dir();

// The per-user local data folder: XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
FolderResult<std::filesystem::path> local_data_dir();

// The per-user roaming folder: XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
FolderResult<std::filesystem::path> roaming_data_dir();

// The application's own folders inside those two, named by the application identifier.
FolderResult<std::filesystem::path> app_data_dir(std::string_view identifier);
FolderResult<std::filesystem::path> app_roaming_dir(std::string_view identifier);

// The running program's executable (/proc/self/exe resolved) and its folder.
FolderResult<std::filesystem::path> current_executable();
FolderResult<std::filesystem::path> current_executable_dir();

}  // namespace velquin::platform
