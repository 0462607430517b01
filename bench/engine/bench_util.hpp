// Small helpers of the engine benchmarks: temporary trees, wall-clock timing, medians.
#pragma once

#include <stdlib.h>
#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace bench {

inline std::filesystem::path make_temp_dir(const std::filesystem::path& parent, const char* tag) {
  std::string pattern = (parent / (std::string("velquin-bench-") + tag + "-XXXXXX")).string();
  return std::filesystem::path(::mkdtemp(pattern.data()));
}

inline double seconds_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

inline const char* fs_kind(const std::filesystem::path& p) {
  struct statfs sf{};
  if (::statfs(p.c_str(), &sf) != 0) return "unknown";
  switch (sf.f_type) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x9123683E: return "btrfs";
    case 0x58465342: return "xfs";
    case 0x794c7630: return "overlayfs";
    default: return "other";
  }
}

inline int run(const std::string& command) { return std::system(command.c_str()); }

inline std::string quoted(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace bench
