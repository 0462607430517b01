// What staging is made of: the record of one file to stage, which files are staged at all and
// which can be linked rather than copied, listings of the staging folder, free space and volumes,
// and the refusal when the staging volume cannot take a selection.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/error.hpp"
#include "records/types.hpp"

namespace velquin {

struct StagingEntry {
  std::filesystem::path source;  // the file to stage
  std::filesystem::path name;    // where it goes, relative to the staging folder
  // A dropped file is read through a link at its own name, as the user named it; a file found in
  // a folder never is (links below a folder are not staged).
  bool follow_link = false;
  bool operator==(const StagingEntry&) const = default;
};

// The files of one run, in the order they were found. A seeded folder may hold millions of files,
// so each is kept as its text inside the folder, packed into large shared blocks, beside the size
// the walk read; the folder's own path and staging name are kept once. An entry is made whole
// again, byte for byte, when it is read.
class StagingList {
 public:
  class iterator;

  StagingList() = default;
  StagingList(std::initializer_list<StagingEntry> entries);
  StagingList(const std::vector<StagingEntry>& entries);  // NOLINT: lists are written as vectors in tests
  StagingList(StagingList&&) noexcept = default;
  StagingList& operator=(StagingList&&) noexcept = default;
  StagingList(const StagingList& other);
  StagingList& operator=(const StagingList& other);

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  StagingEntry operator[](std::size_t i) const;
  // The size read when the file was listed; none for an entry added without one.
  std::optional<std::uint64_t> listed_size(std::size_t i) const;

  // An entry whose size is read later, when needed.
  void push_back(const StagingEntry& entry);
  // Files that share a folder: `source_prefix` + text is the file, `name_prefix` + text its name.
  void begin_folder(std::string_view source_prefix, std::string_view name_prefix, bool follow_link = false);
  void push_in_folder(std::string_view text, std::optional<std::uint64_t> size);
  void append(StagingList&& other);

  iterator begin() const;
  iterator end() const;

  // What the listing of these files could not read for a reason the staging rules do not name
  // (descriptors or memory exhausted, an input/output error): the files there are not in the list,
  // so the list must not be staged as if it were the whole selection. Only the first is kept.
  const std::optional<std::string>& shortfall() const { return shortfall_; }
  void note_shortfall(std::string what) {
    if (!shortfall_) shortfall_ = std::move(what);
  }

 private:
  static constexpr std::uint64_t kNoSize = UINT64_MAX;
  struct Folder {
    std::string source_prefix;
    std::string name_prefix;
    bool follow_link = false;
  };
  struct Item {
    const char* text;
    std::uint32_t length;
    std::uint32_t folder;
    std::uint64_t size;
  };
  const char* keep(std::string_view text);
  void push(std::string_view source_prefix, std::string_view name_prefix, bool follow_link, std::string_view text,
            std::optional<std::uint64_t> size);

  std::vector<Folder> folders_;
  std::deque<Item> items_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_at_ = nullptr;
  std::size_t free_left_ = 0;
  std::size_t next_block_ = 4096;
  std::optional<std::string> shortfall_;
};

class StagingList::iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = StagingEntry;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = StagingEntry;

  iterator(const StagingList* list, std::size_t i) : list_(list), i_(i) {}
  StagingEntry operator*() const { return (*list_)[i_]; }
  iterator& operator++() {
    ++i_;
    return *this;
  }
  bool operator==(const iterator& other) const { return i_ == other.i_; }

 private:
  const StagingList* list_;
  std::size_t i_;
};

inline StagingList::iterator StagingList::begin() const { return {this, 0}; }
inline StagingList::iterator StagingList::end() const { return {this, items_.size()}; }

// Always left free on the volume that holds the staging folder.
inline constexpr std::uint64_t DISK_RESERVE = 2'147'483'648ULL;

// The bytes kept free on the staging volume: DISK_RESERVE. A test build lets
// VELQUIN_TEST_DISK_RESERVE (a whole number of bytes) lower it, so that the suites that stage
// files also run on a machine whose disk has less than the reserve free.
std::uint64_t disk_reserve();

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
// The same for metadata already read without following a link.
bool is_settled(const struct stat& st);

// The staging folder's regular files at any depth (links not followed; hidden and ".tmp" names
// left out), each with its size; and their number, at least 1 when a folder below it could not be
// listed for a reason of the system's own (it is never taken for empty then).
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
std::uint64_t selection_size(const std::optional<std::filesystem::path>& staging_root, const StagingList& entries);

// The saturating sum of the sources' sizes (links followed; unreadable counts 0): the size read by
// the walk where there is one, else the file's own.
std::uint64_t total_source_bytes(const StagingList& entries);

// QUOTA_EXCEEDED with its message and hint when needed > usable.
std::expected<void, McpError> ensure_disk_space(const std::filesystem::path& staging, std::uint64_t needed,
                                                std::uint64_t usable);

// "{n} bytes" below 1000, else one decimal and kB, MB, GB or TB.
std::string size_text(std::uint64_t bytes);

// The files of a folder at any depth, hidden and ".tmp" names left out, each to be staged under
// the folder's own name followed by its path inside the folder, with its size. A folder below it
// that could not be listed for a reason of the system's own is the list's shortfall.
StagingList scan_seed_folder(const std::filesystem::path& folder);

}  // namespace velquin
