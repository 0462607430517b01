// Walking a folder tree without following links below it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string_view>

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

// Visits every regular file below `root` at any depth, in the order the file system lists them;
// directories and links are not reported, links are never followed below the root, and entries
// that cannot be read are skipped.
void walk_regular_files(const std::filesystem::path& root, const WalkOptions& options,
                        const std::function<void(const WalkedFile&)>& visit);

}  // namespace velquin::platform
