// The home tool folder `.tessara` in the user's home folder: it holds the key file and the per-run
// log folders.
#pragma once

#include <filesystem>
#include <optional>

namespace velquin {

// The home folder (platform::home_dir) joined with ".tessara"; none when there is no home folder.
// Creates nothing.
std::optional<std::filesystem::path> app_home_dir();

}  // namespace velquin
