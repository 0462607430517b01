/*
 * Gathers the files to be staged, packs them in memory and works out whether the staging volume
 * can take them. scan_seed_folder fills a StagingList from a folder walk, leaving out hidden and
 * temporary names; selection_size and total_source_bytes read the list back, preferring the size
 * recorded by the walk. ensure_disk_space turns a need above the usable space into an error.
 * Inside a list, each item holds a pointer into shared blocks and an index into the folder table,
 * so items, blocks and folders must be copied or moved together.
 */
#include "sync/staging_entries.hpp"
#include "sync/saturating.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "common/build_settings.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/walk.hpp"
#include "sync/seams.hpp"
#include "records/text.hpp"

namespace velquin {

namespace fs = std::filesystem;

namespace {

// duration_cast drops the fraction, so a file written 4.9 seconds ago counts as 4 and is not
// settled yet. A write time later than the clock is not settled either. The metadata must be read
// without following links, or the link test cannot match.
bool settled_stat(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return false;
  const auto written = platform::modification_time(st);
  const auto now = engine_seams().system_now();
  if (written > now) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - written).count() >= 5;
}

}  // namespace

StagingList::StagingList(std::initializer_list<StagingEntry> entries) {
  for (const auto& e : entries) push_back(e);
}

StagingList::StagingList(const std::vector<StagingEntry>& entries) {
  for (const auto& e : entries) push_back(e);
}

// The other list's items point into its own blocks, so each text is kept again in blocks of this
// list. The folder numbers stay right because the folder table is copied whole and in order.
StagingList::StagingList(const StagingList& other) : folders_(other.folders_), shortfall_(other.shortfall_) {
  for (const Item& item : other.items_)
    items_.push_back({keep({item.text, item.length}), item.length, item.folder, item.size});
}

StagingList& StagingList::operator=(const StagingList& other) {
  // The copy is built in full before it is moved in, so an allocation that fails leaves this list
  // as it was.
  if (this != &other) *this = StagingList(other);
  return *this;
}

// Joins both prefixes with the one stored text: prefixes "/home/data/" and "data/" with text
// "x/y.csv" give source "/home/data/x/y.csv" and name "data/x/y.csv". The index must be below
// size().
StagingEntry StagingList::operator[](std::size_t i) const {
  const Item& item = items_[i];
  const Folder& folder = folders_[item.folder];
  const std::string_view text(item.text, item.length);
  std::string source;
  source.reserve(folder.source_prefix.size() + text.size());
  source.append(folder.source_prefix).append(text);
  std::string name;
  name.reserve(folder.name_prefix.size() + text.size());
  name.append(folder.name_prefix).append(text);
  return {fs::path(std::move(source)), fs::path(std::move(name)), folder.follow_link};
}

std::optional<std::uint64_t> StagingList::listed_size(std::size_t i) const {
  const std::uint64_t size = items_[i].size;
  if (size == kNoSize) return std::nullopt;
  return size;
}

// Copies the text into the current block and returns its address, with no terminating NUL, so the
// length must be stored beside it. The address stays valid when blocks_ grows, because the vector
// moves only the owning pointers and not the characters.
const char* StagingList::keep(std::string_view text) {
  if (text.empty()) return "";
  if (text.size() > free_left_) {
    // Blocks grow to 1 MiB: a drop of a few files stays small, a large scan wastes little at the
    // end of each block and never copies what it already holds.
    const std::size_t n = std::max(next_block_, text.size());
    // Doubles from 4096 and reaches the limit of 1,048,576 after eight blocks. A text longer than
    // the planned size gets a block of exactly its own length.
    next_block_ = std::min<std::size_t>(next_block_ * 2, std::size_t{1} << 20);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(n));
    free_at_ = blocks_.back().get();
    free_left_ = n;
  }
  char* at = free_at_;
  std::memcpy(at, text.data(), text.size());
  free_at_ += text.size();
  free_left_ -= text.size();
  return at;
}

// Only the last folder is compared, so a run of files from one folder shares one record, while
// going A, B, A makes three. Items refer to folders by position, so records are only added at the
// end.
void StagingList::begin_folder(std::string_view source_prefix, std::string_view name_prefix, bool follow_link) {
  if (!folders_.empty() && folders_.back().source_prefix == source_prefix &&
      folders_.back().name_prefix == name_prefix && folders_.back().follow_link == follow_link)
    return;
  folders_.push_back({std::string(source_prefix), std::string(name_prefix), follow_link});
}

void StagingList::push_in_folder(std::string_view text, std::optional<std::uint64_t> size) {
  // With empty prefixes the text serves as both the whole source and the whole name.
  if (folders_.empty()) begin_folder({}, {});
  // Item stores the length in 32 bits; a longer text would be cut short when read back.
  if (text.size() > UINT32_MAX) throw std::length_error("staging entry text too long");
  items_.push_back({keep(text), static_cast<std::uint32_t>(text.size()),
                    static_cast<std::uint32_t>(folders_.size() - 1), size.value_or(kNoSize)});
}

void StagingList::push(std::string_view source_prefix, std::string_view name_prefix, bool follow_link,
                       std::string_view text, std::optional<std::uint64_t> size) {
  begin_folder(source_prefix, name_prefix, follow_link);
  push_in_folder(text, size);
}

// Source "/data/a.csv" with name "a.csv" is stored as prefix "/data/" and text "a.csv", so
// neighbours from the same folder share a record. The test compares characters, not path
// components, yet any match still joins back to the same source. Otherwise both paths become
// prefixes and the text is empty.
void StagingList::push_back(const StagingEntry& entry) {
  const std::string& source = entry.source.native();
  const std::string& name = entry.name.native();
  // A single file is usually staged under its own file name: the end of its path.
  if (source.size() >= name.size() && source.compare(source.size() - name.size(), name.size(), name) == 0)
    push(std::string_view(source).substr(0, source.size() - name.size()), {}, entry.follow_link, name, std::nullopt);
  else
    push(source, name, entry.follow_link, {}, std::nullopt);
}

void StagingList::append(StagingList&& other) {
  if (other.shortfall_) note_shortfall(std::move(*other.shortfall_));
  // The other list's folders are dropped along with it, so push_in_folder goes on adding to this
  // list's own last folder.
  if (other.items_.empty()) {
    other = StagingList();
    return;
  }
  // The other list's folders land after the ones already here: with 3 present, its folder 0
  // becomes 3. Its blocks move over without copying, so the text pointers in its items stay good.
  // Afterwards the last folder is the other list's, so call begin_folder before adding more.
  const auto shift = static_cast<std::uint32_t>(folders_.size());
  for (auto& folder : other.folders_) folders_.push_back(std::move(folder));
  for (auto& block : other.blocks_) blocks_.push_back(std::move(block));
  for (Item item : other.items_) {
    item.folder += shift;
    items_.push_back(item);
  }
  // Its free pointer still aims into a block this list now owns; the reset keeps later additions
  // to it from writing there.
  other = StagingList();
}

// Works on the text alone and never touches the disk. "/a/b/./" loses its slash, then its ".",
// then the slash that uncovers, and gives "b"; that is why the trimming sits inside the loop.
std::optional<std::string> system_file_name(const fs::path& p) {
  std::string_view s = p.native();
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    const auto slash = s.rfind('/');
    std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
    if (last == "." && slash != std::string_view::npos) {
      s = s.substr(0, slash);
      continue;
    }
    if (last.empty() || last == "." || last == ".." || last == "/") return std::nullopt;
    return std::string(last);
  }
}

std::optional<std::string_view> system_extension(std::string_view name) {
  // The last dot of ".." is at position 1, so the test below would let it through with an empty
  // extension.
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_hidden_or_temporary(std::string_view name) {
  // A name that is not valid text does not "begin with ." as a text does.
  if (!name.empty() && name.front() == '.' && is_valid_utf8(name)) return true;
  // The match is exact: "a.tmp" is temporary, "a.TMP" and "a.tmp.gz" are not.
  auto ext = system_extension(name);
  return ext && *ext == "tmp";
}

bool is_stageable_name(const fs::path& p) {
  auto name = system_file_name(p);
  // A path without a file name, such as "/", passes.
  return !name || !is_hidden_or_temporary(*name);
}

bool is_settled_file(const fs::path& p) {
  auto st = platform::lstat_path(p);
  return st && settled_stat(*st);
}

bool is_settled(const struct stat& st) { return settled_stat(st); }

StagedFiles list_staged_files(const fs::path& folder) {
  StagedFiles files;
  platform::walk_regular_files(folder, {.follow_root_link = false, .with_metadata = true},
                               [&](const platform::WalkedFile& f) {
                                 if (is_hidden_or_temporary(f.name)) return;
                                 // A file that comes without metadata is still listed, with size
                                 // 0, so its departure can be counted later.
                                 files.emplace(fs::path(f.path), f.st ? static_cast<std::uint64_t>(f.st->st_size) : 0);
                               });
  return files;
}

std::uint64_t count_files_in(const fs::path& folder) {
  std::uint64_t n = 0;
  const auto shortfall = platform::walk_regular_files(folder, {}, [&](const platform::WalkedFile& f) {
    if (!is_hidden_or_temporary(f.name)) ++n;
  });
  // Taken for empty, a staging folder that could not be listed whole would let a seeding run
  // switch to auto-sync while files still wait there.
  if (shortfall && n == 0) n = 1;
  return n;
}

// Only paths are compared: with a and b before and b alone now, the result is 1, even if b has
// changed size.
std::uint64_t count_staged_matching(const StagedFiles& previous, const StagedFiles& current) {
  std::uint64_t n = 0;
  for (const auto& [path, size] : previous)
    if (!current.contains(path)) ++n;
  return n;
}

std::uint64_t sum_staged_matching(const StagedFiles& previous, const StagedFiles& current) {
  std::uint64_t sum = 0;
  // The size comes from the earlier listing, as the current one has no entry for a departed file.
  for (const auto& [path, size] : previous)
    if (!current.contains(path)) sum = saturating_add(sum, size);
  return sum;
}

std::uint64_t disk_reserve() {
  if constexpr (build::testing) {
    if (const char* value = std::getenv("VELQUIN_TEST_DISK_RESERVE"); value != nullptr && *value != '\0') {
      std::uint64_t bytes = 0;
      const char* end = value + std::strlen(value);
      // The whole value must be a number that fits: "100MB" or an overflowing one falls through to
      // DISK_RESERVE.
      if (auto [at, ec] = std::from_chars(value, end, bytes); ec == std::errc() && at == end) return bytes;
    }
  }
  return DISK_RESERVE;
}

std::expected<std::uint64_t, std::string> free_space_for(const fs::path& p) {
  auto st = platform::stat_path(p);
  if (!st) return std::unexpected("could not read free space for " + display_path(p) + ": " + st.error().message());
  fs::path dir = S_ISDIR(st->st_mode) ? p : p.parent_path();
  // A bare relative name such as "a.csv" has an empty parent, which means the working directory.
  if (dir.empty()) dir = ".";
  // System calls read a path only up to its first NUL, so they would measure a different folder.
  if (dir.native().find('\0') != std::string::npos)
    return std::unexpected("path " + display_path(dir) + " contains an interior NUL");
  auto bytes = platform::free_bytes(dir);
  if (!bytes) return std::unexpected("could not read free space for " + display_path(dir) + ": " + bytes.error().message());
  return *bytes;
}

std::optional<fs::path> volume_root_of(const fs::path& p) {
  if (!platform::stat_path(p)) return std::nullopt;
  return platform::mount_point_of(p);
}

namespace {

// The volumes of many files. The files of one folder share its resolved path and its volume, so
// each folder is resolved once, not each file; a file lies on a volume of its own only when it is
// itself a mount point.
class VolumeFinder {
 public:
  explicit VolumeFinder(platform::MountTable mounts) : mounts_(std::move(mounts)) {}

  // For a file that is no link: its own last component needs no resolving.
  std::optional<fs::path> of_file(const fs::path& file) {
    fs::path parent = file.parent_path();
    if (parent.empty()) parent = ".";
    auto at = folders_.find(parent.native());
    if (at == folders_.end()) {
      Folder folder;
      std::error_code ec;
      fs::path resolved = fs::canonical(parent, ec);
      // A folder that cannot be resolved is stored too, with both fields empty, so its other files
      // get no answer without a second try.
      if (!ec) {
        folder.volume = mounts_.mount_point_of_resolved(resolved);
        folder.resolved = std::move(resolved);
      }
      at = folders_.emplace(parent.native(), std::move(folder)).first;
    }
    if (!at->second.resolved) return std::nullopt;
    // The last component is joined on unresolved, so the caller must have ruled out a link first.
    fs::path whole = *at->second.resolved / file.filename();
    if (mounts_.is_mount_point(whole)) return whole;
    return at->second.volume;
  }

 private:
  struct Folder {
    std::optional<fs::path> resolved;
    std::optional<fs::path> volume;
  };
  platform::MountTable mounts_;
  std::unordered_map<std::string, Folder> folders_;
};

}  // namespace

// Without a staging root or a mount table nothing is left out and every file counts in full, so
// the estimate errs on the high side. Sources of 10, 20 and 30 bytes, where the 20 is settled on
// the staging volume, need 40.
std::uint64_t selection_size(const std::optional<fs::path>& staging_root, const StagingList& entries) {
  std::optional<VolumeFinder> volumes;
  if (staging_root) {
    if (auto mounts = platform::MountTable::load()) volumes.emplace(std::move(*mounts));
  }
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Reading an entry builds a new one, so this moves from a temporary and leaves the list
    // untouched.
    const fs::path source = std::move(entries[i].source);
    // The size the scan read moments ago, where there is one.
    auto size = entries.listed_size(i);
    if (!size) size = platform::file_size_of(source);
    // is_settled_file comes first because it turns links away, which of_file relies on.
    if (volumes && is_settled_file(source)) {
      auto root = volumes->of_file(source);
      if (root && *root == *staging_root) continue;
    }
    sum = saturating_add(sum, size.value_or(0));
  }
  return sum;
}

// Unlike selection_size, this also counts files that need no room in staging.
std::uint64_t total_source_bytes(const StagingList& entries) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto size = entries.listed_size(i);
    if (!size) size = platform::file_size_of(entries[i].source);
    sum = saturating_add(sum, size.value_or(0));
  }
  return sum;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  double value;
  const char* unit;
  // Units are powers of 1000, tried from the largest down: 1,500,000 gives "1.5 MB", and the
  // reserve of 2,147,483,648 gives "2.1 GB".
  if (bytes > 999'999'999'999ULL) value = static_cast<double>(bytes) / 1e12, unit = " TB";
  else if (bytes > 999'999'999ULL) value = static_cast<double>(bytes) / 1e9, unit = " GB";
  else if (bytes > 999'999ULL) value = static_cast<double>(bytes) / 1e6, unit = " MB";
  else value = static_cast<double>(bytes) / 1000, unit = " kB";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f%s", value, unit);
  return buf;
}

// An exact fit passes. The reserve is named in the message but not subtracted here, so usable must
// arrive already reduced by it.
std::expected<void, McpError> ensure_disk_space(const fs::path& staging, std::uint64_t needed, std::uint64_t usable) {
  if (needed <= usable) return {};
  std::string message =
      "Not enough disk space to upload this selection: it needs " + size_text(needed) + ", but only " +
      size_text(usable) + " is usable on the volume holding the upload staging folder (" + display_path(staging) +
      "). That is this computer's own disk, not the disk your data is on \u2014 files are copied there before they "
      "are uploaded. It is also less than the free space your file browser shows: " +
      size_text(disk_reserve()) +
      " is always kept clear for the system, and a sync already running may be holding more. Free up space there, "
      "or upload fewer files at a time.";
  return std::unexpected(with_hint(new_mcp_error(ErrorKind::QUOTA_EXCEEDED, std::move(message)),
                                   "Free up space on this computer's disk, or upload fewer files at a time."));
}

StagingList scan_seed_folder(const fs::path& folder) {
  StagingList entries;
  const std::string base = system_file_name(folder).value_or(std::string());
  std::string root = folder.native();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The root folder already ends in its slash; a second one would make the prefix one character
  // too long and cut into each file's text.
  if (root != "/") root.push_back('/');
  entries.begin_folder(root, base.empty() ? std::string() : base + "/");
  const size_t prefix = root.size();
  // The walk reads each file's own metadata; for a regular file, as every entry is, that is also
  // the metadata a link to it would give.
  auto shortfall = platform::walk_regular_files(folder, {.follow_root_link = true, .with_metadata = true},
                                               [&](const platform::WalkedFile& f) {
                                                 if (is_hidden_or_temporary(f.name)) return;
                                                 // Guards substr, which throws when the start lies
                                                 // beyond the end, and keeps out an entry with no
                                                 // text of its own.
                                                 if (f.path.size() <= prefix) return;
                                                 std::optional<std::uint64_t> size;
                                                 if (f.st) size = static_cast<std::uint64_t>(f.st->st_size);
                                                 entries.push_in_folder(f.path.substr(prefix), size);
                                               });
  if (shortfall) {
    std::string what = display_path(shortfall->path) + ": " + shortfall->error.message();
    // The folder named first is part of the count, so 3 folders read as one path "and 2 more". The
    // files that were found are still returned, and the caller must check shortfall() before
    // staging them.
    if (shortfall->folders > 1) what += " (and " + std::to_string(shortfall->folders - 1) + " more folder(s))";
    entries.note_shortfall(std::move(what));
  }
  return entries;
}

}  // namespace velquin
