// A stand-in for the upload engine, for tests. It reads the configuration file named on its
// command line, says "received configuration", watches the raw folder and "uploads" settled files:
// it reads them (writing their bytes so that its I/O counter moves), says "handling file: <path>",
// and in manual mode (delete_after_upload) unlinks them. It never rewrites a file: staged files may
// be hard links to the user's own data.
//
// Switches (environment variables):
//   VELQUIN_SYNC_NO_HANDSHAKE=1      never print "received configuration"
//   VELQUIN_SYNC_EXIT_AFTER=<s>      exit with status 3 after that many seconds
//   VELQUIN_SYNC_STDERR=<text>       print the text on standard error at start
//   VELQUIN_SYNC_HOLD_FILE=<path>    upload nothing while that file exists
//   VELQUIN_SYNC_RATE=<bytes/s>      upload no faster than that
//   VELQUIN_SYNC_SETTLE_MS=<ms>      settle time instead of the configured confirmation delay
//   VELQUIN_SYNC_COPY_TO=<folder>    keep a copy of every upload there, under its path in raw
//   VELQUIN_SYNC_RECORD=<file>       write the argument vector, the open descriptors and the
//                                    configuration text to that file at start
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <toml++/toml.h>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void say(FILE* f, const std::string& line) {
  std::fputs(line.c_str(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

milliseconds parse_delay(const std::string& text) {
  // "1s", "5s", "500ms"
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  const std::string unit = end ? end : "";
  if (unit == "ms") return milliseconds(static_cast<long long>(v));
  return milliseconds(static_cast<long long>(v * 1000));
}

bool skipped_name(const fs::path& p) {
  const std::string name = p.filename().string();
  return name.empty() || name[0] == '.' || p.extension() == ".tmp";
}

void record_start(const char* record, int argc, char** argv, const std::string& config_text) {
  // The descriptors inherited from the parent, listed before this process opens anything itself.
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const int fd = std::atoi(e->d_name);
      if (fd != own) fds.push_back(fd);
    }
    ::closedir(d);
  }
  std::ofstream out(record, std::ios::binary | std::ios::trunc);
  out << "argc " << argc << "\n";
  for (int i = 0; i < argc; ++i) out << "arg " << argv[i] << "\n";
  out << "fds";
  for (int fd : fds) out << " " << fd;
  out << "\n--- config\n" << config_text;
}

// Reads the file and writes its bytes on, at the allowed rate. False when it could not be read.
bool upload(const fs::path& file, const fs::path& raw, long long rate, const char* copy_to) {
  const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (copy_to) {
    std::error_code ec;
    const fs::path dest = fs::path(copy_to) / fs::relative(file, raw, ec);
    fs::create_directories(dest.parent_path(), ec);
    ::close(out);
    out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  char buf[65536];
  const auto start = steady_clock::now();
  long long sent = 0;
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (out >= 0 && ::write(out, buf, static_cast<size_t>(n)) != n) ok = false;
    sent += n;
    if (rate > 0) {
      const auto due = start + milliseconds(sent * 1000 / rate);
      std::this_thread::sleep_until(due);
    }
  }
  ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--config") == 0) config_path = argv[i + 1];
  if (config_path.empty()) {
    say(stderr, "usage: velquin_sync --config <file> --log-level <level>");
    return 2;
  }
  const std::string config_text = slurp(config_path);
  if (const char* record = env("VELQUIN_SYNC_RECORD")) record_start(record, argc, argv, config_text);

  toml::table config;
  try {
    config = toml::parse(config_text);
  } catch (const toml::parse_error& e) {
    say(stderr, std::string("could not read configuration: ") + std::string(e.description()));
    return 2;
  }
  const fs::path raw = config["folder"]["raw"]["path"].value_or(std::string());
  const bool delete_after = config["folder"]["raw"]["delete_after_upload"].value_or(false);
  milliseconds settle = parse_delay(config["folder"]["raw"]["confirmation_delay"].value_or(std::string("1s")));
  if (const char* s = env("VELQUIN_SYNC_SETTLE_MS")) settle = milliseconds(std::atoll(s));
  const long long rate = env("VELQUIN_SYNC_RATE") ? std::atoll(env("VELQUIN_SYNC_RATE")) : 0;
  const char* hold = env("VELQUIN_SYNC_HOLD_FILE");
  const char* copy_to = env("VELQUIN_SYNC_COPY_TO");
  const auto started = steady_clock::now();
  const char* exit_text = env("VELQUIN_SYNC_EXIT_AFTER");
  const milliseconds exit_after(exit_text ? static_cast<long long>(std::atof(exit_text) * 1000) : 0);

  if (const char* marker = env("VELQUIN_SYNC_STDERR")) say(stderr, marker);
  if (!env("VELQUIN_SYNC_NO_HANDSHAKE")) say(stdout, "received configuration");

  // In auto-sync only files that appear after the start are uploaded; they are remembered because
  // nothing is deleted there.
  std::set<fs::path> done;
  auto scan = [&](auto&& visit) {
    std::error_code ec;
    fs::recursive_directory_iterator it(raw, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
      if (skipped_name(it->path())) continue;
      visit(it->path());
    }
  };
  if (!delete_after) scan([&](const fs::path& p) { done.insert(p); });

  for (;;) {
    if (exit_text && steady_clock::now() - started >= exit_after) return 3;
    if (!(hold && fs::exists(hold))) {
      std::vector<fs::path> ready;
      scan([&](const fs::path& p) {
        if (done.count(p)) return;
        struct stat st{};
        if (::stat(p.c_str(), &st) != 0) return;
        const auto mtime = system_clock::time_point(duration_cast<system_clock::duration>(
            seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
        if (system_clock::now() - mtime >= settle) ready.push_back(p);
      });
      for (const auto& p : ready) {
        if (hold && fs::exists(hold)) break;
        say(stdout, "handling file: " + p.string());
        if (!upload(p, raw, rate, copy_to)) continue;
        if (delete_after) ::unlink(p.c_str());
        else done.insert(p);
      }
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
}
