// The seeding run's scan beside `find` doing the same work: every regular file below the folder,
// hidden and ".tmp" names left out, with its path and its size. Ours is what start_sync_with_seed
// calls before its space check: scan_seed_folder, then total_source_bytes of the list it keeps for
// the run; find prints path and size of each such file. Each side runs in a process of its own,
// alternated, so that peak memory can be read for each run: the whole process's peak (ru_maxrss)
// and, for ours, what the scan added to the process. Targets: time within 1.2x of find, and the
// scan's memory at most twice the total length of the files' path texts.
//
//   seed_scan_bench [runs=5] [sizes=100000,1000000] [parent folder=/tmp]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "bench_util.hpp"
#include "sync/staging_entries.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// One run's figures.
struct Sample {
  double seconds = 0;
  long peak_kib = 0;    // the whole process's peak resident size
  long growth_kib = 0;  // what the scan added to it (ours only)
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return 0;
}

// Waits for a side's process: its wall time since `t0` and its peak resident size.
Sample reap(pid_t pid, std::chrono::steady_clock::time_point t0) {
  int status = 0;
  struct rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Sample s;
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  s.peak_kib = usage.ru_maxrss;
  return s;
}

Sample run_ours(const fs::path& tree) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const long before = status_kib("VmRSS");
    const auto entries = velquin::scan_seed_folder(tree);
    const std::uint64_t total = velquin::total_source_bytes(entries);
    const long peak = status_kib("VmHWM");
    char out[128];
    const int n = std::snprintf(out, sizeof out, "%zu %llu %ld\n", entries.size(),
                                static_cast<unsigned long long>(total), peak - before);
    (void)::write(fds[1], out, static_cast<size_t>(n));
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[128] = {};
  (void)::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  Sample s = reap(pid, t0);
  unsigned long long files = 0, bytes = 0;
  std::sscanf(buf, "%llu %llu %ld", &files, &bytes, &s.growth_kib);
  s.files = files;
  s.bytes = bytes;
  return s;
}

Sample run_find(const fs::path& tree) {
  const std::string root = tree.string();
  const char* argv[] = {"find", root.c_str(), "-type", "f", "!", "-name", ".*", "!", "-name", "*.tmp",
                        "-printf", "%p\\t%s\\n", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "find", &actions, nullptr, const_cast<char**>(argv), environ) != 0) std::exit(1);
  Sample s = reap(pid, t0);
  posix_spawn_file_actions_destroy(&actions);
  return s;
}

void make_files(const fs::path& tree, int from, int to) {
  for (int i = from; i < to; ++i) {
    const fs::path dir = tree / ("p" + std::to_string(i / 100000)) / ("d" + std::to_string((i / 1000) % 100)) /
                         ("e" + std::to_string((i / 100) % 10));
    if (i % 100 == 0) fs::create_directories(dir);
    const int fd = ::open((dir / ("f" + std::to_string(i) + ".raw")).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)::write(fd, "x", 1);
      ::close(fd);
    }
  }
}

// The total length of the files' path texts, as the scan finds them.
std::uint64_t path_text_bytes(const fs::path& folder) {
  std::uint64_t sum = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) sum += e.path().native().size();
  return sum;
}

double median_of(const std::vector<Sample>& v, double Sample::*field) {
  std::vector<double> x;
  for (const auto& s : v) x.push_back(s.*field);
  return bench::median(x);
}

long median_of(const std::vector<Sample>& v, long Sample::*field) {
  std::vector<double> x;
  for (const auto& s : v) x.push_back(static_cast<double>(s.*field));
  return static_cast<long>(bench::median(x));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  std::vector<int> sizes;
  {
    std::stringstream list(argc > 2 ? argv[2] : "100000,1000000");
    for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::atoi(item.c_str()));
  }
  const fs::path parent = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  const fs::path root = bench::make_temp_dir(parent, "scan");
  const fs::path tree = root / "run";
  std::printf("names and sizes of every file, hidden and .tmp names left out, on %s; median of %d alternated runs\n",
              bench::fs_kind(root), runs);
  std::printf("  %9s %12s %12s %7s %12s %12s %12s %12s\n", "files", "ours_ms", "find_ms", "ratio", "ours_peak",
              "ours_growth", "find_peak", "path_texts");
  int made = 0;
  bool ok = true;
  for (int files : sizes) {
    // One tree grows from one size to the next.
    if (files < made) {
      std::fprintf(stderr, "sizes must grow\n");
      return 2;
    }
    make_files(tree, made, files);
    made = files;
    const fs::path& scanned = tree;
    const std::uint64_t texts = path_text_bytes(scanned);
    std::vector<Sample> ours, find;
    for (int r = 0; r < runs; ++r) {
      ours.push_back(run_ours(scanned));
      find.push_back(run_find(scanned));
    }
    const double o = median_of(ours, &Sample::seconds), f = median_of(find, &Sample::seconds);
    const long growth = median_of(ours, &Sample::growth_kib);
    if (ours.back().files != static_cast<std::uint64_t>(files)) ok = false;
    std::printf("  %9llu %12.1f %12.1f %6.2fx %9ld KiB %8ld KiB %8ld KiB %8llu KiB\n",
                static_cast<unsigned long long>(ours.back().files), o * 1000, f * 1000, o / f,
                median_of(ours, &Sample::peak_kib), growth, median_of(find, &Sample::peak_kib),
                static_cast<unsigned long long>(texts / 1024));
    std::printf("            time %s 1.2x of find; scan memory %.2fx its path texts (target <= 2x)\n",
                o / f <= 1.2 ? "within" : "OVER", static_cast<double>(growth) * 1024 / static_cast<double>(texts));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return ok ? 0 : 1;
}
