/*
 * Answers questions about one process from its /proc entry and kills a process with its
 * descendants. A lookup by pid reads the file or link whole and picks one value from it, and a
 * failed read gives nullopt. The descendant search scans /proc once into a parent-to-child map and
 * follows that from the root; the tree kill needs the resulting list before its first signal.
 */
#include "platform/procfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>

namespace velquin::platform {

namespace fs = std::filesystem;

namespace {

// Reads until end of file because /proc files report a size of 0; an error midway drops what was
// already read.
std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> read_link(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long target silently, so a full buffer counts as cut: a 256-byte target is
    // read again with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Parent pid from /proc/PID/stat; the command name in parentheses may itself hold blanks and ")".
std::optional<pid_t> parent_of(const char* pid_text) {
  auto stat = read_small_file(std::string("/proc/") + pid_text + "/stat");
  if (!stat) return std::nullopt;
  // In "42 (a) b) S 7 ..." the last ")" ends the name; p starts at "S", stops at the blank after
  // it, and strtol yields 7.
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 4 > stat->size()) return std::nullopt;
  // ") S ppid ..."
  const char* p = stat->c_str() + close + 2;
  while (*p != '\0' && *p != ' ') ++p;
  return static_cast<pid_t>(std::strtol(p, nullptr, 10));
}

}  // namespace

std::optional<fs::path> exe_of_pid(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto link = read_link("/proc/" + std::to_string(pid) + "/exe");
  if (!link || link->empty()) return std::nullopt;
  return fs::path(*link);
}

std::optional<uid_t> real_uid_of_pid(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto status = read_small_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  // The newline ties the match to a line start; the first number after these 5 characters is the
  // real uid.
  const auto at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  const char* p = status->c_str() + at + 5;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(p, &end, 10);
  if (end == p || errno != 0) return std::nullopt;
  return static_cast<uid_t>(v);
}

std::optional<std::uint64_t> io_write_bytes(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto io = read_small_file("/proc/" + std::to_string(pid) + "/io");
  if (!io) return std::nullopt;
  const auto at = io->find("wchar:");
  if (at == std::string::npos) return std::nullopt;
  const char* p = io->c_str() + at + 6;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(p, &end, 10);
  if (end == p || errno != 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

std::vector<pid_t> descendants_of(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      if (auto ppid = parent_of(e->d_name))
        children.emplace(*ppid, static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)));
    }
    ::closedir(d);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    auto [first, last] = children.equal_range(p);
    for (auto it = first; it != last; ++it) {
      found.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return found;
}

void kill_process_tree(pid_t pid) {
  // A pid of 0 would make the group signal below hit the caller's own group.
  if (pid <= 0) return;
  // Listed before any signal, since children of a killed parent get a new parent and could no
  // longer be traced to `pid`.
  const auto below = descendants_of(pid);
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  // Reaches descendants that have moved to another process group, which the group signal misses.
  for (pid_t p : below) ::kill(p, SIGKILL);
}

}  // namespace velquin::platform
