// scan_seed_folder over a tree of 100,000 files beside `find -type f -printf '%s\n'` on the same
// tree. Medians of alternated runs. Target: within 1.5x.
//
//   seed_scan_bench [runs=7] [files=100000] [parent folder=/tmp]
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "bench_util.hpp"
#include "sync/staging_entries.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  const int files = argc > 2 ? std::atoi(argv[2]) : 100000;
  const fs::path parent = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  const fs::path root = bench::make_temp_dir(parent, "scan");
  const fs::path tree = root / "run";
  for (int i = 0; i < files; ++i) {
    const fs::path dir = tree / ("d" + std::to_string(i / 1000)) / ("e" + std::to_string((i / 100) % 10));
    if (i % 100 == 0) fs::create_directories(dir);
    const int fd = ::open((dir / ("f" + std::to_string(i) + ".raw")).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)::write(fd, "x", 1);
      ::close(fd);
    }
  }
  std::vector<double> ours, find;
  size_t found = 0;
  for (int r = 0; r < runs; ++r) {
    ours.push_back(bench::seconds_of([&] { found = velquin::scan_seed_folder(tree).size(); }));
    find.push_back(bench::seconds_of(
        [&] { bench::run("find " + bench::quoted(tree) + " -type f -printf '%s\\n' > /dev/null"); }));
  }
  std::printf("scan of %zu files on %s, median of %d alternated runs\n", found, bench::fs_kind(root), runs);
  std::printf("  scan_seed_folder                 %8.2f ms\n", bench::median(ours) * 1000);
  std::printf("  find -type f -printf '%%s\\n'      %8.2f ms   ratio %.2fx (target <= 1.5x)\n",
              bench::median(find) * 1000, bench::median(ours) / bench::median(find));
  std::error_code ec;
  fs::remove_all(root, ec);
}
