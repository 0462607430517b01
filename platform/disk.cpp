#include "platform/disk.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace velquin::platform {

namespace fs = std::filesystem;

std::expected<std::uint64_t, std::error_code> free_bytes(const fs::path& dir) {
  struct statvfs sv{};
  if (::statvfs(dir.c_str(), &sv) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  const unsigned __int128 bytes = static_cast<unsigned __int128>(sv.f_bavail) * sv.f_frsize;
  return bytes > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

namespace {

// mountinfo writes blanks, tabs, newlines and backslashes in paths as \ooo.
std::string decode_octal_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool contains(const fs::path& mount, const fs::path& p) {
  auto m = mount.begin();
  auto q = p.begin();
  for (; m != mount.end(); ++m, ++q) {
    if (m->empty()) continue;  // trailing separator of "/"
    if (q == p.end() || *m != *q) return false;
  }
  return true;
}

}  // namespace

std::vector<fs::path> parse_mountinfo(std::string_view text) {
  std::vector<fs::path> points;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Fields: mount id, parent id, major:minor, root, mount point, ...
    size_t pos = 0;
    for (int field = 0; field < 4 && pos != std::string_view::npos; ++field) {
      pos = line.find(' ', pos);
      if (pos != std::string_view::npos) ++pos;
    }
    if (pos == std::string_view::npos || pos >= line.size()) continue;
    size_t stop = line.find(' ', pos);
    std::string_view point = line.substr(pos, stop == std::string_view::npos ? std::string_view::npos : stop - pos);
    if (!point.empty()) points.emplace_back(decode_octal_escapes(point));
  }
  return points;
}

std::optional<fs::path> longest_containing_mount(const fs::path& resolved, const std::vector<fs::path>& mount_points) {
  std::optional<fs::path> best;
  size_t best_depth = 0;
  for (const auto& m : mount_points) {
    if (!contains(m, resolved)) continue;
    const size_t depth = static_cast<size_t>(std::distance(m.begin(), m.end()));
    // The last of equal mount points wins: it is the one stacked on top.
    if (!best || depth >= best_depth) {
      best = m;
      best_depth = depth;
    }
  }
  return best;
}

std::optional<MountTable> MountTable::load() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  MountTable table;
  table.points_ = parse_mountinfo(buf.str());
  return table;
}

std::optional<fs::path> MountTable::mount_point_of(const fs::path& p) const {
  std::error_code ec;
  const fs::path resolved = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return longest_containing_mount(resolved, points_);
}

std::optional<fs::path> MountTable::mount_point_of_resolved(const fs::path& resolved) const {
  return longest_containing_mount(resolved, points_);
}

bool MountTable::is_mount_point(const fs::path& resolved) const {
  return std::any_of(points_.begin(), points_.end(), [&](const fs::path& m) { return m.native() == resolved.native(); });
}

std::optional<fs::path> mount_point_of(const fs::path& p) {
  auto table = MountTable::load();
  if (!table) return std::nullopt;
  return table->mount_point_of(p);
}

}  // namespace velquin::platform
