// The user's home folder and the home tool folder `.tessara` that holds the key file and the
// per-run log folders.
#pragma once

#include <filesystem>
#include <optional>

namespace velquin {

// HOME when set and not empty, else USERPROFILE when set and not empty, else HOMEDRIVE followed
// directly by HOMEPATH when both are set (even if the joined text is empty); otherwise none.
std::optional<std::filesystem::path> home_dir();

// home_dir() joined with ".tessara"; none when there is no home folder. Creates nothing.
std::optional<std::filesystem::path> app_home_dir();

}  // namespace velquin
