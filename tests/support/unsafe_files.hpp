// What another account, or a mistake, can leave where the programs expect one of their files: a
// FIFO that blocks whoever opens it, a link to an endless device, a folder, a file far larger than
// any the program writes, a link to nothing. Each reader's tests run through the same table.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace test_support {

enum class UnsafeFile { fifo, endless_device, directory, oversized, dangling_link };

struct UnsafeCase {
  UnsafeFile kind;
  const char* name;
};

inline const std::vector<UnsafeCase>& unsafe_files() {
  static const std::vector<UnsafeCase> cases = {
      {UnsafeFile::fifo, "a FIFO"},
      {UnsafeFile::endless_device, "a link to /dev/zero"},
      {UnsafeFile::directory, "a directory"},
      {UnsafeFile::oversized, "an oversized file"},
      {UnsafeFile::dangling_link, "a link to nothing"},
  };
  return cases;
}

// Puts the case at `path` (whose folder must exist). The oversized file is sparse: `size` bytes of
// zeros that take no room on the disk.
inline void plant_unsafe_file(const std::filesystem::path& path, UnsafeFile kind,
                              std::uintmax_t size = std::uintmax_t{64} << 20) {
  auto check = [&](int result, const char* what) {
    if (result != 0) throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path.string());
  };
  switch (kind) {
    case UnsafeFile::fifo: check(::mkfifo(path.c_str(), 0600), "mkfifo"); break;
    case UnsafeFile::endless_device: check(::symlink("/dev/zero", path.c_str()), "symlink"); break;
    case UnsafeFile::directory: std::filesystem::create_directory(path); break;
    case UnsafeFile::oversized: {
      { std::ofstream touch(path); }
      std::filesystem::resize_file(path, size);
      break;
    }
    case UnsafeFile::dangling_link:
      check(::symlink((path.parent_path() / "nowhere" / "nothing").c_str(), path.c_str()), "symlink");
      break;
  }
}

}  // namespace test_support
