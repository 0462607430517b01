// What staging is made of: the record of one file to stage, which files are staged at all and
// which can be linked rather than copied, listings of the staging folder, free space and volumes,
// and the refusal when the staging volume cannot take a selection.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/error.hpp"
#include "sync/types.hpp"

namespace velquin {

struct StagingEntry {
  std::filesystem::path source;  // the file to stage
  std::filesystem::path name;    // where it goes, relative to the staging folder
  bool operator==(const StagingEntry&) const = default;
};

// Always left free on the volume that holds the staging folder.
inline constexpr std::uint64_t DISK_RESERVE = 2'147'483'648ULL;

// The last component of a path as the system sees it: trailing separators and "." ignored, none
// for a root or a path that ends in "..". Never a name that leads out of a folder.
std::optional<std::string> system_file_name(const std::filesystem::path& p);
// The text after the last "." of a file name; none when the name has no dot but a leading one.
std::optional<std::string_view> system_extension(std::string_view file_name);

// A file name that is never staged: it begins with "." or its extension is exactly "tmp".
bool is_hidden_or_temporary(std::string_view file_name);
// False when the path's file name begins with "." or its extension is exactly "tmp".
bool is_stageable_name(const std::filesystem::path& p);

// The path itself (not followed) is no link, and was last written at least 5 whole seconds ago.
bool is_settled_file(const std::filesystem::path& p);

// The staging folder's regular files at any depth (links not followed; hidden and ".tmp" names
// left out), each with its size; and their number.
StagedFiles list_staged_files(const std::filesystem::path& folder);
std::uint64_t count_files_in(const std::filesystem::path& folder);

// Departed files: entries of `previous` whose path is not in `current`; their number and sizes.
std::uint64_t count_staged_matching(const StagedFiles& previous, const StagedFiles& current);
std::uint64_t sum_staged_matching(const StagedFiles& previous, const StagedFiles& current);

// Bytes available to this user on the volume of `p` (the folder itself, or the parent of a file).
std::expected<std::uint64_t, std::string> free_space_for(const std::filesystem::path& p);

// The mount point of the volume that holds `p`; none when it cannot be told.
std::optional<std::filesystem::path> volume_root_of(const std::filesystem::path& p);

// Bytes the selection needs in staging: settled sources on the staging volume will be linked and
// need none.
std::uint64_t selection_size(const std::optional<std::filesystem::path>& staging_root,
                             const std::vector<StagingEntry>& entries);

// The saturating sum of the sources' sizes (links followed; unreadable counts 0).
std::uint64_t total_source_bytes(const std::vector<StagingEntry>& entries);

// QUOTA_EXCEEDED with its message and hint when needed > usable.
std::expected<void, McpError> ensure_disk_space(const std::filesystem::path& staging, std::uint64_t needed,
                                                std::uint64_t usable);

// "{n} bytes" below 1000, else one decimal and kB, MB, GB or TB.
std::string size_text(std::uint64_t bytes);

// The files of a folder at any depth, hidden and ".tmp" names left out, each to be staged under
// the folder's own name followed by its path inside the folder.
std::vector<StagingEntry> scan_seed_folder(const std::filesystem::path& folder);

}  // namespace velquin
