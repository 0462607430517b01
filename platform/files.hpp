// Files and folders as the program needs them: metadata read without following links, owner-only
// files replaced atomically, explicit modification times.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace velquin::platform {

// The metadata of the path itself (a link is not followed), or the error.
std::expected<struct stat, std::error_code> lstat_path(const std::filesystem::path& p);
// The metadata of what the path names (links followed), or the error.
std::expected<struct stat, std::error_code> stat_path(const std::filesystem::path& p);

// True when the path itself is a directory: a symbolic link to a directory is not.
bool is_real_dir(const std::filesystem::path& p);

// Size in bytes of what the path names (links followed); none when it cannot be read.
std::optional<std::uint64_t> file_size_of(const std::filesystem::path& p);

// Last-modification time of a stat record.
std::chrono::system_clock::time_point modification_time(const struct stat& st);

// Sets the modification (and access) time of the path, not following a final link.
std::expected<void, std::error_code> set_modification_time(const std::filesystem::path& p,
                                                           std::chrono::system_clock::time_point t);

// Creates or truncates `p` as an empty file and stamps it with the current time explicitly (a
// truncation of an already empty file need not move its modification time).
std::expected<void, std::error_code> touch_empty_file(const std::filesystem::path& p);

// Creates or replaces `p` with `content` (mode 0644 for a new file).
std::expected<void, std::error_code> write_whole_file(const std::filesystem::path& p, std::string_view content);

// Where writing an owner-only file failed: creating or writing the temporary sibling, or renaming it.
struct AtomicWriteError {
  enum class Stage { temporary, rename } stage;
  std::error_code error;
};

// Writes `content` to `target` readable and writable by the owner alone: a stale `temporary` is
// removed (a link there is removed, never followed), the temporary is created with O_EXCL and
// O_NOFOLLOW and mode 0600, written, flushed to disk and renamed over `target`. A failed rename
// removes the temporary.
std::expected<void, AtomicWriteError> write_owner_only_file(const std::filesystem::path& target,
                                                            const std::filesystem::path& temporary,
                                                            std::string_view content);

}  // namespace velquin::platform
