// Placing settled files into staging with the worker's own placement (one placer for the run, as a
// staging run uses), as hard links and as copies, beside `cp -al` and `cp -r` of the same files:
// a full batch of 512 files, and 10,000. The best of alternated runs: on a loaded machine the
// fastest run is the one least disturbed, on either side. Targets: links within 1.0x of cp -al,
// copies within 1.0x of cp -r.
//
// Equal work on both sides: `cp` is spawned directly (posix_spawn, no shell), and neither side's
// start-up is counted. Our placement runs in this process, which starts nothing; from cp's runs the
// time of spawning `cp --version` and waiting for it, measured the same way in the same rounds, is
// taken off.
//
//   placement_bench [runs=5] [file size in bytes=65536] [copy staging parent=/dev/shm]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "bench_util.hpp"
#include "platform/files.hpp"
#include "sync/staging_worker.hpp"

namespace fs = std::filesystem;

extern char** environ;

namespace {

// The first `cp` on the search path, so that no run pays for the search.
std::string find_cp() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(at, end - at) + "/cp";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  std::fprintf(stderr, "placement_bench: no cp on the search path\n");
  std::exit(1);
}

// Seconds from spawning `argv` to having reaped it; its output goes to /dev/null.
double spawned_seconds(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int status = 0;
  const double seconds = bench::seconds_of([&] {
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::abort();
    while (::waitpid(pid, &status, 0) < 0)
      if (errno != EINTR) std::abort();
  });
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "placement_bench: %s failed\n", argv[0].c_str());
    std::exit(1);
  }
  return seconds;
}

void fresh(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  fs::create_directories(p);
}

struct Figures {
  double ours_link, cp_al, ours_copy, cp_r, start;
};

Figures measure(int files, int runs, std::size_t size, const fs::path& root, const fs::path& copy_root,
                const std::string& cp) {
  const fs::path src = root / "day1";
  fresh(src);
  std::vector<velquin::StagingEntry> entries;
  const std::string content(size, 'x');
  for (int i = 0; i < files; ++i) {
    const fs::path p = src / ("f" + std::to_string(i) + ".raw");
    std::ofstream(p, std::ios::binary) << content;
    // Older than the settle time, so that the worker links them.
    (void)velquin::platform::set_modification_time(p, std::chrono::system_clock::now() - std::chrono::hours(1));
    entries.push_back({p, fs::path("day1") / p.filename()});
  }
  auto place_all = [&](const fs::path& staging) {
    velquin::StagingPlacer placer(staging);
    for (const auto& e : entries)
      if (!placer.place(e)) std::abort();
  };
  std::vector<double> ours_link, cp_al, ours_copy, cp_r, start;
  for (int r = 0; r < runs; ++r) {
    start.push_back(spawned_seconds({cp, "--version"}));
    fresh(root / "staging");
    ours_link.push_back(bench::seconds_of([&] { place_all(root / "staging"); }));
    fresh(root / "staging");
    cp_al.push_back(spawned_seconds({cp, "-al", src.string(), (root / "staging" / "day1").string()}));
    fresh(copy_root / "staging");
    ours_copy.push_back(bench::seconds_of([&] { place_all(copy_root / "staging"); }));
    fresh(copy_root / "staging");
    cp_r.push_back(spawned_seconds({cp, "-r", src.string(), (copy_root / "staging" / "day1").string()}));
    start.push_back(spawned_seconds({cp, "--version"}));
  }
  fresh(root / "staging");
  fresh(copy_root / "staging");
  std::error_code ec;
  fs::remove_all(src, ec);
  const auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  const double s = best(start);
  return {best(ours_link), best(cp_al) - s, best(ours_copy), best(cp_r) - s, s};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const size_t size = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 65536;
  const fs::path copy_parent = argc > 3 ? fs::path(argv[3]) : fs::path("/dev/shm");
  const std::string cp = find_cp();
  const fs::path root = bench::make_temp_dir(fs::temp_directory_path(), "place");
  const fs::path copy_root = bench::make_temp_dir(copy_parent, "copies");
  std::printf("placement of settled files of %zu bytes, best of %d alternated runs; cp's start-up (%s --version,\n"
              "spawned and reaped) taken off cp's runs, ours runs in this process\n",
              size, runs, cp.c_str());
  std::printf("  links:  sources and staging on %s; copies: sources on %s, staging on %s\n", bench::fs_kind(root),
              bench::fs_kind(root), bench::fs_kind(copy_root));
  for (const int files : {512, 10000}) {
    const Figures f = measure(files, runs, size, root, copy_root, cp);
    std::printf("  %5d files (cp start-up %.2f ms)\n", files, f.start * 1000);
    std::printf("    worker placement (link)  %9.2f ms   cp -al %9.2f ms   ratio %.2fx (target <= 1.0x)\n",
                f.ours_link * 1000, f.cp_al * 1000, f.ours_link / f.cp_al);
    std::printf("    worker placement (copy)  %9.2f ms   cp -r  %9.2f ms   ratio %.2fx (target <= 1.0x)\n",
                f.ours_copy * 1000, f.cp_r * 1000, f.ours_copy / f.cp_r);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::remove_all(copy_root, ec);
}
