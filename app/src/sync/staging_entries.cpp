#include "sync/staging_entries.hpp"
#include "sync/saturating.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/walk.hpp"
#include "sync/seams.hpp"
#include "sync/text.hpp"

namespace velquin {

namespace fs = std::filesystem;

namespace {

bool settled_stat(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return false;
  const auto written = platform::modification_time(st);
  const auto now = engine_seams().system_now();
  if (written > now) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - written).count() >= 5;
}

}  // namespace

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
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_hidden_or_temporary(std::string_view name) {
  // A name that is not valid text does not "begin with ." as a text does.
  if (!name.empty() && name.front() == '.' && is_valid_utf8(name)) return true;
  auto ext = system_extension(name);
  return ext && *ext == "tmp";
}

bool is_stageable_name(const fs::path& p) {
  auto name = system_file_name(p);
  return !name || !is_hidden_or_temporary(*name);
}

bool is_settled_file(const fs::path& p) {
  auto st = platform::lstat_path(p);
  return st && settled_stat(*st);
}

StagedFiles list_staged_files(const fs::path& folder) {
  StagedFiles files;
  platform::walk_regular_files(folder, {.follow_root_link = false, .with_metadata = true},
                               [&](const platform::WalkedFile& f) {
                                 if (is_hidden_or_temporary(f.name)) return;
                                 files.emplace(fs::path(f.path), f.st ? static_cast<std::uint64_t>(f.st->st_size) : 0);
                               });
  return files;
}

std::uint64_t count_files_in(const fs::path& folder) {
  std::uint64_t n = 0;
  platform::walk_regular_files(folder, {}, [&](const platform::WalkedFile& f) {
    if (!is_hidden_or_temporary(f.name)) ++n;
  });
  return n;
}

std::uint64_t count_staged_matching(const StagedFiles& previous, const StagedFiles& current) {
  std::uint64_t n = 0;
  for (const auto& [path, size] : previous)
    if (!current.contains(path)) ++n;
  return n;
}

std::uint64_t sum_staged_matching(const StagedFiles& previous, const StagedFiles& current) {
  std::uint64_t sum = 0;
  for (const auto& [path, size] : previous)
    if (!current.contains(path)) sum = saturating_add(sum, size);
  return sum;
}

std::expected<std::uint64_t, std::string> free_space_for(const fs::path& p) {
  auto st = platform::stat_path(p);
  if (!st) return std::unexpected("could not read free space for " + display_path(p) + ": " + st.error().message());
  fs::path dir = S_ISDIR(st->st_mode) ? p : p.parent_path();
  if (dir.empty()) dir = ".";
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

std::uint64_t selection_size(const std::optional<fs::path>& staging_root, const std::vector<StagingEntry>& entries) {
  std::optional<platform::MountTable> mounts;
  if (staging_root) mounts = platform::MountTable::load();
  std::uint64_t sum = 0;
  for (const auto& e : entries) {
    auto st = platform::stat_path(e.source);
    const std::uint64_t size = st ? static_cast<std::uint64_t>(st->st_size) : 0;
    if (staging_root && mounts && is_settled_file(e.source)) {
      auto root = mounts->mount_point_of(e.source);
      if (root && *root == *staging_root) continue;
    }
    sum = saturating_add(sum, size);
  }
  return sum;
}

std::uint64_t total_source_bytes(const std::vector<StagingEntry>& entries) {
  std::uint64_t sum = 0;
  for (const auto& e : entries) sum = saturating_add(sum, platform::file_size_of(e.source).value_or(0));
  return sum;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  double value;
  const char* unit;
  if (bytes > 999'999'999'999ULL) value = static_cast<double>(bytes) / 1e12, unit = " TB";
  else if (bytes > 999'999'999ULL) value = static_cast<double>(bytes) / 1e9, unit = " GB";
  else if (bytes > 999'999ULL) value = static_cast<double>(bytes) / 1e6, unit = " MB";
  else value = static_cast<double>(bytes) / 1000, unit = " kB";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f%s", value, unit);
  return buf;
}

std::expected<void, McpError> ensure_disk_space(const fs::path& staging, std::uint64_t needed, std::uint64_t usable) {
  if (needed <= usable) return {};
  std::string message =
      "Not enough disk space to upload this selection: it needs " + size_text(needed) + ", but only " +
      size_text(usable) + " is usable on the volume holding the upload staging folder (" + display_path(staging) +
      "). That is this computer's own disk, not the disk your data is on \u2014 files are copied there before they "
      "are uploaded. It is also less than the free space your file browser shows: " +
      size_text(DISK_RESERVE) +
      " is always kept clear for the system, and a sync already running may be holding more. Free up space there, "
      "or upload fewer files at a time.";
  return std::unexpected(with_hint(new_mcp_error(ErrorKind::QUOTA_EXCEEDED, std::move(message)),
                                   "Free up space on this computer's disk, or upload fewer files at a time."));
}

std::vector<StagingEntry> scan_seed_folder(const fs::path& folder) {
  std::vector<StagingEntry> entries;
  const fs::path base = system_file_name(folder).value_or(std::string());
  std::string root = folder.native();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const size_t prefix = root == "/" ? 1 : root.size() + 1;
  platform::walk_regular_files(folder, {.follow_root_link = true}, [&](const platform::WalkedFile& f) {
    if (is_hidden_or_temporary(f.name)) return;
    if (f.path.size() <= prefix) return;
    const std::string_view rel = f.path.substr(prefix);
    entries.push_back({fs::path(f.path), base.empty() ? fs::path(rel) : base / rel});
  });
  return entries;
}

}  // namespace velquin
