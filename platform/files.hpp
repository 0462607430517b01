// Files and folders as the program needs them: metadata read without following links, owner-only
// files replaced atomically, explicit modification times.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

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

// What makes a file that exists unfit to be read or written in place. A file in the user's folders
// may be a FIFO, a device or a hard link that another account planted there.
enum class FileFault {
  not_regular = 1,  // a FIFO, socket or device: opening or reading it could block or never end
  too_large,        // larger than the reader's bound
  linked,           // a regular file with more than one name: writing it would write elsewhere too
  symbolic_link,    // a link stands where a file is written: writing would write where it points
};
const std::error_category& file_fault_category();
std::error_code make_error_code(FileFault fault);

// Opens what `p` names (links followed) for reading without ever blocking on the open: with
// O_NONBLOCK, then a check that it is a regular file. A directory gives EISDIR, anything else that is
// not a regular file FileFault::not_regular.
std::expected<int, std::error_code> open_regular_for_reading(const std::filesystem::path& p);

// The whole content of `p`, opened as by open_regular_for_reading and read up to `limit` bytes; a
// file larger than that (or that grows beyond it while read) gives FileFault::too_large.
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& p, std::size_t limit);

// Opens `p` for appending, creating it with `mode` when missing. It never follows a link at `p`
// (FileFault::symbolic_link), never blocks on the open, and refuses anything but a regular file of one name.
std::expected<int, std::error_code> open_for_append(const std::filesystem::path& p, mode_t mode);

// Creates or truncates `p` as an empty file and stamps it with the current time explicitly (a
// truncation of an already empty file need not move its modification time). Opened as by
// open_for_append: a link, FIFO, device or hard-linked file at `p` is refused, never truncated.
std::expected<void, std::error_code> touch_empty_file(const std::filesystem::path& p);

// Creates or replaces the content of `p` (mode 0644 for a new file), opened as by open_for_append.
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

template <>
struct std::is_error_code_enum<velquin::platform::FileFault> : std::true_type {};
