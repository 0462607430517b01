// Free space and mount points of the volumes that hold a path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace velquin::platform {

// Bytes available to this (unprivileged) user on the file system of `dir`: f_bavail * f_frsize.
std::expected<std::uint64_t, std::error_code> free_bytes(const std::filesystem::path& dir);

// The longest mount point of /proc/self/mountinfo that contains `p` once its links are resolved;
// none when the path cannot be resolved or the table cannot be read.
std::optional<std::filesystem::path> mount_point_of(const std::filesystem::path& p);

// The mount table read once, for callers that ask about many paths in a row.
class MountTable {
 public:
  static std::optional<MountTable> load();
  std::optional<std::filesystem::path> mount_point_of(const std::filesystem::path& p) const;
  // The same for a path that is already absolute and free of links.
  std::optional<std::filesystem::path> mount_point_of_resolved(const std::filesystem::path& resolved) const;
  bool is_mount_point(const std::filesystem::path& resolved) const;

 private:
  std::vector<std::filesystem::path> points_;
};

// The longest of `mount_points` that contains the absolute, link-free path `resolved`.
std::optional<std::filesystem::path> longest_containing_mount(
    const std::filesystem::path& resolved, const std::vector<std::filesystem::path>& mount_points);

// The mount points listed in a mountinfo text, with their octal escapes decoded.
std::vector<std::filesystem::path> parse_mountinfo(std::string_view text);

}  // namespace velquin::platform
