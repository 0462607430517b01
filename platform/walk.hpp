// Walking a folder tree without following links below it, at any depth and path length, with a
// bounded number of open descriptors; and opening a path of any length.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velquin::platform {

// One regular file met by the walk. `st` is its own metadata (the link itself is never followed),
// or null when the walk was asked for no sizes or the metadata could not be read.
struct WalkedFile {
  std::string_view path;  // the full path: the root, "/", the names below it
  std::string_view name;
  const struct stat* st;
};

struct WalkOptions {
  bool follow_root_link = false;  // a link at the root itself is followed; below it never
  bool with_metadata = false;     // read each file's metadata (for sizes and times)
};

// A folder the walk could not list for a reason of its own (descriptors or memory exhausted, an
// input/output error, ...), as opposed to one that cannot be read by this user or that vanished or
// became a link meanwhile, which are skipped without a word.
struct WalkShortfall {
  std::string path;
  std::error_code error;
  std::uint64_t folders = 1;  // how many folders were left out in all
};

// Visits every regular file below `root` at any depth, in the order the file system lists them
// (a folder's files before its sub-folders); directories and links are not reported, links are
// never followed below the root. Folders that cannot be read by this user, or that vanished or
// were replaced by something else meanwhile, are skipped; any other folder left unlisted is
// reported. A missing root is no shortfall.
std::optional<WalkShortfall> walk_regular_files(const std::filesystem::path& root, const WalkOptions& options,
                                                const std::function<void(const WalkedFile&)>& visit);

// open(2) of a path of any length, the same lookup done in steps shorter than PATH_MAX: links are
// followed in the folders on the way as the system would; `flags` apply to the last component.
// A descriptor, or -1 with errno set.
int open_any_length(const std::string& path, int flags, mode_t mode = 0);

}  // namespace velquin::platform
