// Placing one full batch of 512 settled files into staging with the worker's own placement code,
// as hard links and as copies, beside `cp -al` and `cp -r` of the same files. Medians of
// alternated runs. Targets: links within 1.3x of cp -al, copies within 1.2x of cp -r.
//
//   placement_bench [runs=11] [file size in bytes=65536] [copy staging parent=/dev/shm]
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "bench_util.hpp"
#include "platform/files.hpp"
#include "sync/staging_worker.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 11;
  const size_t size = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 65536;
  const fs::path copy_parent = argc > 3 ? fs::path(argv[3]) : fs::path("/dev/shm");
  const fs::path root = bench::make_temp_dir(fs::temp_directory_path(), "place");
  const fs::path src = root / "day1";
  fs::create_directories(src);
  std::vector<velquin::StagingEntry> entries;
  const std::string content(size, 'x');
  for (int i = 0; i < 512; ++i) {
    const fs::path p = src / ("f" + std::to_string(i) + ".raw");
    std::ofstream(p, std::ios::binary) << content;
    // Older than the settle time, so that the worker links them.
    (void)velquin::platform::set_modification_time(p, std::chrono::system_clock::now() - std::chrono::hours(1));
    entries.push_back({p, fs::path("day1") / p.filename()});
  }
  const fs::path copy_root = bench::make_temp_dir(copy_parent, "copies");

  auto place_all = [&](const fs::path& staging) {
    for (const auto& e : entries)
      if (!velquin::place_staged_file(e, staging)) std::abort();
  };
  auto fresh = [](const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
    fs::create_directories(p);
  };
  std::vector<double> ours_link, cp_al, ours_copy, cp_r;
  for (int r = 0; r < runs; ++r) {
    fresh(root / "staging");
    ours_link.push_back(bench::seconds_of([&] { place_all(root / "staging"); }));
    fresh(root / "staging");
    cp_al.push_back(bench::seconds_of(
        [&] { bench::run("cp -al " + bench::quoted(src) + " " + bench::quoted(root / "staging" / "day1")); }));
    fresh(copy_root / "staging");
    ours_copy.push_back(bench::seconds_of([&] { place_all(copy_root / "staging"); }));
    fresh(copy_root / "staging");
    cp_r.push_back(bench::seconds_of(
        [&] { bench::run("cp -r " + bench::quoted(src) + " " + bench::quoted(copy_root / "staging" / "day1")); }));
  }
  std::printf("placement of 512 files of %zu bytes, median of %d alternated runs\n", size, runs);
  std::printf("  links:  sources and staging on %s\n", bench::fs_kind(root));
  std::printf("    worker placement (link)  %8.2f ms\n", bench::median(ours_link) * 1000);
  std::printf("    cp -al                   %8.2f ms   ratio %.2fx (target <= 1.3x)\n", bench::median(cp_al) * 1000,
              bench::median(ours_link) / bench::median(cp_al));
  std::printf("  copies: sources on %s, staging on %s\n", bench::fs_kind(root), bench::fs_kind(copy_root));
  std::printf("    worker placement (copy)  %8.2f ms\n", bench::median(ours_copy) * 1000);
  std::printf("    cp -r                    %8.2f ms   ratio %.2fx (target <= 1.2x)\n", bench::median(cp_r) * 1000,
              bench::median(ours_copy) / bench::median(cp_r));
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::remove_all(copy_root, ec);
}
