#include "sync/staging_worker.hpp"
#include "sync/saturating.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>

#include "platform/files.hpp"
#include "platform/walk.hpp"
#include "sync/seams.hpp"
#include "records/text.hpp"
#include "sync/uploader_log.hpp"

namespace velquin {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ChildState = platform::ChildProcess::State;

namespace {

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// A name cut to at most `max` bytes, not inside a character when it is text.
std::string fitted(std::string_view name, std::size_t max) {
  if (name.size() <= max) return std::string(name);
  std::size_t cut = max;
  if (is_valid_utf8(name))
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

// The n-th temporary name of a staged file: "x.h5.tmp", then "x.h5.1.tmp", "x.h5.2.tmp", ... all
// left alone by the engine and by the listing of staged files. A name near the system's limit of
// a name is cut so that its temporary name fits too.
std::string temporary_name(std::string_view file, int n) {
  const std::string suffix = (n == 0 ? std::string() : "." + std::to_string(n)) + ".tmp";
  return fitted(file, NAME_MAX - suffix.size()) + suffix;
}

// `file` with " (n)" before its extension, its stem cut where the whole would pass the limit.
std::string numbered(const std::string& file, int n) {
  auto ext = system_extension(file);
  std::string stem = ext ? file.substr(0, file.size() - ext->size() - 1) : file;
  std::string suffix = ext ? "." + std::string(*ext) : std::string();
  const std::string mark = " (" + std::to_string(n) + ")";
  if (stem.size() + mark.size() + suffix.size() > NAME_MAX) {
    if (mark.size() + suffix.size() < NAME_MAX) {
      stem = fitted(stem, NAME_MAX - mark.size() - suffix.size());
    } else {
      stem = fitted(file, NAME_MAX - mark.size());
      suffix.clear();
    }
  }
  return stem + mark + suffix;
}

std::string staged_path_text(const fs::path& staging, const std::string& folder, const std::string& file) {
  return display_path(folder.empty() ? staging / file : staging / folder / file);
}

timespec now_realtime() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// How a file's bytes are moved: within one file system the kernel copies (and may share extents);
// between two it still moves them without a round trip through this process; plain reads where
// neither is supported.
enum class CopyWay { range, sendfile, plain };

// Copies the `size` bytes the file held when it was opened from `in` into `out` (less when it
// shrank since): a file still growing is staged as it was, never read without end. `way` is the
// first way to try; it is lowered to the one that worked, for the next file of the same volume.
std::expected<void, std::string> copy_content(int in, int out, std::uint64_t size, CopyWay& way) {
  std::uint64_t left = size;
  while (left > 0 && way == CopyWay::range) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::min<std::uint64_t>(left, 1 << 30), 0);
    if (n == 0) return {};
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return std::unexpected(errno_text());
    way = CopyWay::sendfile;
  }
  while (left > 0 && way == CopyWay::sendfile) {
    const ssize_t n = ::sendfile(out, in, nullptr, std::min<std::uint64_t>(left, 1 << 30));
    if (n == 0) return {};
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno_text());
    way = CopyWay::plain;
  }
  char buf[1 << 16];
  while (left > 0) {
    const ssize_t n = ::read(in, buf, static_cast<size_t>(std::min<std::uint64_t>(left, sizeof buf)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    if (n == 0) return {};
    left -= static_cast<std::uint64_t>(n);
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_text());
      }
      done += w;
    }
  }
  return {};
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

StagingPlan default_staging_plan() { return {500ms, 600s, 5s, 10'737'418'240ULL, true}; }

CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

StagingPlacer::StagingPlacer(fs::path staging) : staging_(std::move(staging)) {}

StagingPlacer::~StagingPlacer() {
  for (int fd : {staging_fd_, staged_fd_, source_fd_})
    if (fd >= 0) ::close(fd);
}

void StagingPlacer::forget_staging_folder() {
  if (staged_fd_ >= 0) ::close(staged_fd_);
  staged_fd_ = -1;
  staged_key_.clear();
}

// The folder `relative` (names separated by "/") below the staging folder, made where missing
// when `create`; reached name by name without following a link. -1 with errno on failure.
int StagingPlacer::staging_folder(const std::string& relative, bool create) {
  if (staged_fd_ >= 0 && staged_key_ == relative) return staged_fd_;
  // Files come in the order of a walk: the next folder is often below the last one, and is
  // reached from there rather than from the top again.
  std::size_t at = 0;
  int fd = -1;
  if (staged_fd_ >= 0 && !staged_key_.empty() && relative.size() > staged_key_.size() &&
      relative.compare(0, staged_key_.size(), staged_key_) == 0 && relative[staged_key_.size()] == '/') {
    fd = staged_fd_;
    at = staged_key_.size() + 1;
    staged_fd_ = -1;
    staged_key_.clear();
  } else {
    forget_staging_folder();
    if (staging_fd_ < 0) {
      staging_fd_ = platform::open_any_length(staging_.native(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (staging_fd_ < 0) return -1;
    }
    fd = ::fcntl(staging_fd_, F_DUPFD_CLOEXEC, 0);
  }
  while (fd >= 0 && at < relative.size()) {
    std::size_t end = relative.find('/', at);
    if (end == std::string::npos) end = relative.size();
    const std::string part = relative.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      ::close(fd);
      errno = EINVAL;
      return -1;
    }
    if (create && ::mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    const int next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    ::close(fd);
    fd = next;
    errno = error;
  }
  if (fd < 0) return -1;
  staged_fd_ = fd;
  staged_key_ = relative;
  return fd;
}

// The folder holding a source, as its path names it (links on the way followed, as a path is).
int StagingPlacer::source_folder(const std::string& path) {
  if (source_fd_ >= 0 && source_key_ == path) return source_fd_;
  if (source_fd_ >= 0) ::close(source_fd_);
  source_key_.clear();
  source_fd_ = platform::open_any_length(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (source_fd_ >= 0) source_key_ = path;
  return source_fd_;
}

std::expected<PlacedFile, std::string> StagingPlacer::place(const StagingEntry& entry) {
  const std::string& source = entry.source.native();
  const auto copy_failed = [&](const std::string& e) {
    return std::unexpected("Failed to copy " + display_path(entry.source) + ": " + e);
  };
  const std::size_t slash = source.rfind('/');
  const std::string source_dir = slash == std::string::npos ? "." : slash == 0 ? "/" : source.substr(0, slash);
  const std::string source_name = slash == std::string::npos ? source : source.substr(slash + 1);
  int from = source_folder(source_dir);
  if (from < 0) return copy_failed(errno_text());
  struct stat st{};
  if (::fstatat(from, source_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // The folder kept from an earlier entry may have been replaced by one of the same name since.
    if (errno != ENOENT) return copy_failed(errno_text());
    ::close(source_fd_);
    source_fd_ = -1;
    source_key_.clear();
    from = source_folder(source_dir);
    if (from < 0 || ::fstatat(from, source_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return copy_failed(errno_text());
  }
  // Only a regular file is staged; a dropped link is read through, and checked once opened.
  if (!S_ISREG(st.st_mode) && !(S_ISLNK(st.st_mode) && entry.follow_link)) return copy_failed("not a regular file");

  const std::string& name_text = entry.name.native();
  const std::size_t name_slash = name_text.rfind('/');
  const std::string folder = name_slash == std::string::npos ? std::string() : name_text.substr(0, name_slash);
  const std::string file = name_slash == std::string::npos ? name_text : name_text.substr(name_slash + 1);
  const auto placed = [&](const std::string& target, const struct stat& identity) {
    return PlacedFile{folder.empty() ? fs::path(target) : fs::path(folder) / target, identity.st_dev, identity.st_ino,
                      now_realtime()};
  };
  int to = staging_folder(folder, true);
  if (to < 0) return std::unexpected("Failed to create dir: " + errno_text());

  // A link made straight at its final name refuses a name already taken, so it needs no temporary
  // name; the folder may have been removed since it was last used, and is made again once.
  const bool linkable = S_ISREG(st.st_mode) && is_settled(st) &&
                        std::find(unlinkable_.begin(), unlinkable_.end(), st.st_dev) == unlinkable_.end();
  bool made_again = false;
  for (int n = 1; linkable && n <= 10000;) {
    const std::string target = n == 1 ? file : numbered(file, n);
    if (::linkat(from, source_name.c_str(), to, target.c_str(), 0) == 0) return placed(target, st);
    if (errno == EEXIST) {
      ++n;
      continue;
    }
    if (errno == ENOENT && !made_again) {
      made_again = true;
      forget_staging_folder();
      to = staging_folder(folder, true);
      if (to < 0) return std::unexpected("Failed to create dir: " + errno_text());
      continue;
    }
    // Another volume, or links not allowed there: copied instead, as every later file from that volume.
    if (errno == EXDEV) unlinkable_.push_back(st.st_dev);
    break;
  }

  // O_NONBLOCK: a FIFO or device put in the file's place since it was listed must not block the
  // run; it is refused by its type. A regular file reads the same with it, so it stays set.
  const Fd in(::openat(from, source_name.c_str(),
                       O_RDONLY | O_NONBLOCK | O_CLOEXEC | (entry.follow_link ? 0 : O_NOFOLLOW)));
  if (in.fd < 0) return copy_failed(errno_text());
  if (::fstat(in.fd, &st) != 0) return copy_failed(errno_text());
  if (!S_ISREG(st.st_mode)) return copy_failed("not a regular file");

  // A temporary file of this entry's own, created exclusively: another run staging a file of the
  // same name at the same time writes its own, so neither deletes, overwrites or finalises the
  // other's; an existing file is never written through.
  std::string tmp;
  int out = -1;
  made_again = false;
  for (int n = 0; out < 0;) {
    if (n > 10000) return copy_failed("no free temporary name");
    tmp = temporary_name(file, n);
    out = ::openat(to, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out >= 0) break;
    if (errno == EEXIST) {
      ++n;
      continue;
    }
    if (errno == ENOENT && !made_again) {
      made_again = true;
      forget_staging_folder();
      to = staging_folder(folder, true);
      if (to < 0) return std::unexpected("Failed to create dir: " + errno_text());
      continue;
    }
    return copy_failed(errno_text());
  }
  // From here the temporary file is this copy's own: a failure removes it again.
  struct Output {
    int fd;
    int folder;
    const std::string& name;
    bool done = false;
    ~Output() {
      if (fd >= 0) ::close(fd);
      if (!done) ::unlinkat(folder, name.c_str(), 0);
    }
  } output{out, to, tmp};
  auto known = std::find_if(copy_ways_.begin(), copy_ways_.end(), [&](const auto& w) { return w.first == st.st_dev; });
  CopyWay way = known == copy_ways_.end() ? CopyWay::range : static_cast<CopyWay>(known->second);
  auto copied = copy_content(in.fd, out, static_cast<std::uint64_t>(st.st_size), way);
  if (known == copy_ways_.end()) copy_ways_.emplace_back(st.st_dev, static_cast<int>(way));
  else known->second = static_cast<int>(way);
  if (!copied) return copy_failed(copied.error());
  struct stat written{};
  if (::fstat(out, &written) != 0) return copy_failed(errno_text());
  output.fd = -1;
  if (::close(out) != 0) return copy_failed(errno_text());

  // Only a complete file gets a name the engine takes, and never one staged earlier: that one
  // would be lost unseen.
  for (int n = 1;; ++n) {
    const std::string target = n == 1 ? file : numbered(file, n);
    if (::renameat2(to, tmp.c_str(), to, target.c_str(), RENAME_NOREPLACE) == 0) {
      output.done = true;
      return placed(target, written);
    }
    if (errno != EEXIST || n > 10000)
      return std::unexpected("Failed to finalise " + staged_path_text(staging_, folder, target) + ": " + errno_text());
  }
}

bool StagingPlacer::remove_if_unchanged(const PlacedFile& file) {
  const std::string& name_text = file.name.native();
  const std::size_t slash = name_text.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : name_text.substr(0, slash);
  const std::string base = slash == std::string::npos ? name_text : name_text.substr(slash + 1);
  const int dir = staging_folder(folder, false);
  if (dir < 0) return false;
  struct stat st{};
  if (::fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // A newer file there, or this one linked, renamed or written since (its change time moved).
  if (st.st_dev != file.dev || st.st_ino != file.ino) return false;
  if (st.st_ctim.tv_sec > file.placed_at.tv_sec ||
      (st.st_ctim.tv_sec == file.placed_at.tv_sec && st.st_ctim.tv_nsec > file.placed_at.tv_nsec))
    return false;
  return ::unlinkat(dir, base.c_str(), 0) == 0;
}

std::expected<fs::path, std::string> place_staged_file(const StagingEntry& entry, const fs::path& staging) {
  auto placed = StagingPlacer(staging).place(entry);
  if (!placed) return std::unexpected(placed.error());
  return std::move(placed->name);
}

std::string duration_text(std::chrono::nanoseconds d) {
  const long long ns = d.count() < 0 ? 0 : d.count();
  auto trimmed = [](long long whole, long long frac, int digits, const char* unit) {
    std::string text = std::to_string(whole);
    if (frac != 0) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%0*lld", digits, frac);
      std::string f = buf;
      while (!f.empty() && f.back() == '0') f.pop_back();
      text += "." + f;
    }
    return text + unit;
  };
  if (ns >= 1'000'000'000) return trimmed(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return trimmed(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return trimmed(ns / 1'000, ns % 1'000, 3, "\u00b5s");
  return std::to_string(ns) + "ns";
}

namespace {

class Run {
 public:
  Run(AppStateHandle state, StagingList entries, fs::path staging, CancelFlag cancel, StagingPlan plan,
      StagingMode mode)
      : state_(std::move(state)),
        entries_(std::move(entries)),
        staging_(std::move(staging)),
        cancel_(std::move(cancel)),
        plan_(plan),
        mode_(mode),
        seams_(engine_seams()),
        placer_(staging_) {}

  void run() {
    reference_at_ = seams_.now();
    reference_stdout_ = stdout_size();
    if (plan_.exempt_same_volume) staging_root_ = volume_root_of(staging_);
    // A list that left files out is not the whole selection, and never staged as if it were.
    if (entries_.shortfall())
      return failed(false, "Could not list every file to upload: " + *entries_.shortfall());

    while (position_ < entries_.size()) {
      if (cancel_ && cancel_->load()) return cancelled();
      const StagedFiles listed = list_staged_files(staging_);
      const std::uint64_t n = listed.size();
      std::uint64_t staged_bytes = 0;
      for (const auto& [p, size] : listed) staged_bytes = saturating_add(staged_bytes, size);
      std::uint64_t free = UINT64_MAX;
      if (auto f = free_space_for(staging_)) {
        free = *f;
      } else if (!free_space_warned_) {
        free_space_warned_ = true;
        append_uploader_log("staging worker: could not read free space (" + f.error() +
                            "); staging is bounded by the configured budget alone");
      }
      const std::uint64_t usable = saturating_sub(free, disk_reserve());
      const std::uint64_t allowance = std::min(plan_.byte_budget, usable);

      const std::uint64_t k = choose_batch(n, staged_bytes, usable, allowance);
      if (k > 0) {
        reference_at_ = seams_.now();
        reference_stdout_ = stdout_size();
        reference_count_ = n;
        for (std::uint64_t i = 0; i < k; ++i) {
          auto placed = placer_.place(entries_[position_]);
          if (!placed) return failed(true, placed.error());
          if (mode_ == StagingMode::manual) placed_.push_back(std::move(*placed));
          ++position_;
          auto guard = lock_app_state(*state_);
          if (mode_ == StagingMode::seeding) guard->seed_staged = saturating_add(guard->seed_staged, 1);
          else guard->manual_pending = saturating_sub(guard->manual_pending, 1);
        }
        continue;
      }
      if (!wait(n, staged_bytes, usable)) return;
    }
    append_uploader_log("staging worker: all files staged");
    if (mode_ == StagingMode::seeding) lock_app_state(*state_)->seed_staging_finished = true;
  }

 private:
  std::uint64_t stdout_size() {
    std::optional<fs::path> log;
    {
      auto guard = lock_app_state(*state_);
      if (guard->session_dirs) log = guard->session_dirs->stdout_log;
    }
    return log ? platform::file_size_of(*log).value_or(0) : 0;
  }

  std::optional<std::uint64_t> entry_size(const StagingEntry& e) { return platform::file_size_of(e.source); }

  bool exempt(const StagingEntry& e) {
    if (!plan_.exempt_same_volume || !staging_root_) return false;
    auto root = volume_root_of(e.source);
    return root && *root == *staging_root_ && is_settled_file(e.source);
  }

  std::uint64_t choose_batch(std::uint64_t n, std::uint64_t staged_bytes, std::uint64_t usable,
                             std::uint64_t allowance) {
    if (n >= max_staged_files) return 0;
    std::uint64_t sum;
    std::uint64_t k = 0;
    const std::uint64_t room = max_staged_files - n;
    size_t i = position_;
    if (n == 0) {
      const auto& first = entries_[i];
      const auto size = entry_size(first);
      if (!(exempt(first) || !size || *size <= usable)) return 0;
      sum = size.value_or(0);
      k = 1;
      ++i;
    } else {
      sum = staged_bytes;
    }
    for (; i < entries_.size() && k < room; ++i) {
      const std::uint64_t size = entry_size(entries_[i]).value_or(0);
      const std::uint64_t next = saturating_add(sum, size);
      if (next > allowance) break;
      sum = next;
      ++k;
    }
    return k;
  }

  // Gives false when the run ended.
  bool wait(std::uint64_t n, std::uint64_t staged_bytes, std::uint64_t usable) {
    const Instant now = seams_.now();
    if (n == 0) {
      const auto& first = entries_[position_];
      const std::uint64_t needed = exempt(first) ? 0 : entry_size(first).value_or(0);
      if (auto r = ensure_disk_space(staging_, needed, usable); !r) {
        failed(true, "Failed to stage " + display_path(first.source) + ": " + r.error().message);
        return false;
      }
    }
    if (n < reference_count_) {
      reference_at_ = now;
      reference_stdout_ = stdout_size();
    }
    reference_count_ = n;
    if (last_poll_) {
      time_watched_ += now - *last_poll_;
      if (previous_staged_bytes_ > staged_bytes) bytes_gone_ += previous_staged_bytes_ - staged_bytes;
    }
    last_poll_ = now;
    previous_staged_bytes_ = staged_bytes;
    const auto watched_s = std::chrono::duration_cast<std::chrono::seconds>(time_watched_);
    const std::uint64_t watched_ms = static_cast<std::uint64_t>(watched_s.count()) * 1000 +
                                     static_cast<std::uint64_t>((time_watched_ - watched_s).count() / 1'000'000);
    std::optional<std::uint64_t> measured;
    if (watched_ms != 0)
      measured = static_cast<std::uint64_t>(static_cast<unsigned __int128>(bytes_gone_) * 1000 / watched_ms);

    bool missing;
    std::uint64_t current_stdout = 0, spawn_offset = 0;
    std::optional<fs::path> log;
    {
      auto guard = lock_app_state(*state_);
      missing = guard->engine_gate == EngineGate::Idle &&
                (!guard->engine_child || seams_.child_state(*guard->engine_child) != ChildState::running);
      if (guard->session_dirs) log = guard->session_dirs->stdout_log;
      spawn_offset = guard->stdout_offset;
    }
    if (log) current_stdout = platform::file_size_of(*log).value_or(0);
    bool gone = false;
    if (missing) {
      if (!missing_since_) missing_since_ = now;
      gone = now - *missing_since_ >= plan_.engine_grace;
    } else {
      missing_since_.reset();
    }
    const std::uint64_t rate =
        (measured && *measured >= 1 && *measured <= assumed_drain_rate - 1) ? *measured : assumed_drain_rate;
    const unsigned __int128 drain = static_cast<unsigned __int128>(staged_bytes) * 1000 / rate;
    const std::uint64_t drain_ms = std::min<unsigned __int128>(drain, longest_drain_ms) > UINT64_MAX
                                       ? UINT64_MAX
                                       : static_cast<std::uint64_t>(std::min<unsigned __int128>(drain, longest_drain_ms));
    const std::chrono::nanoseconds window = std::chrono::milliseconds(drain_ms) + plan_.stall_allowance;
    if (gone || now - reference_at_ > window) {
      give_up(n, staged_bytes, now - reference_at_, window, measured, gone, current_stdout, spawn_offset);
      return false;
    }
    seams_.sleep_for(plan_.poll_interval);
    return true;
  }

  void give_up(std::uint64_t n, std::uint64_t staged_bytes, std::chrono::nanoseconds t, std::chrono::nanoseconds window,
               std::optional<std::uint64_t> measured, bool gone, std::uint64_t current_stdout,
               std::uint64_t spawn_offset) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t).count();
    const long long minutes = std::max<long long>(1, (secs + 59) / 60);
    const std::string rate_text = (measured && *measured != 0)
                                      ? std::to_string(*measured) + " B/s measured"
                                      : std::to_string(assumed_drain_rate) + " B/s assumed";
    const std::string reason = gone ? "engine missing for at least " + duration_text(plan_.engine_grace)
                                    : "window expired with the engine present, or missing for less than the grace";
    const std::string stdout_text = current_stdout > std::max(spawn_offset, reference_stdout_)
                                        ? "still growing \u2014 it is busy, but nothing it is doing is finishing an upload"
                                        : "silent since then";
    append_uploader_log("staging worker: giving up with " + std::to_string(n) + " file(s) / " +
                        std::to_string(staged_bytes) + " bytes in staging, " + duration_text(t) +
                        " since the last file left it (window " + duration_text(window) + ", rate " + rate_text +
                        "); " + reason + ", stdout " + stdout_text);
    const std::string handed = std::to_string(position_) +
                               " file(s) have already been handed to the upload service and are kept for it \u2014 "
                               "dropping the same selection again would upload those twice.";
    const std::string never = " " + std::to_string(entries_.size() - position_) +
                              " file(s) never reached it; only those need dropping again.";
    std::string message;
    if (mode_ == StagingMode::manual) {
      message = gone ? "Upload stopped: the upload service is no longer running. " + handed + never +
                           " Re-validate in the Configuration panel."
                     : "Upload stalled: nothing has been uploaded for " + std::to_string(minutes) + " minutes. " +
                           handed + never + " Check your network connection and the Tessara destination.";
    } else {
      message = gone ? "Upload stopped: the upload service is no longer running, with " + std::to_string(n) +
                           " file(s) still in the upload queue. Stop and start the sync to retry."
                     : "Upload stalled: " + std::to_string(n) + " file(s) have been waiting in the upload queue for " +
                           std::to_string(minutes) + " minutes with no progress. Stop and start the sync to retry.";
    }
    failed(false, message);
  }

  void cancelled() {
    append_uploader_log("staging worker: cancelled");
    auto guard = lock_app_state(*state_);
    if (mode_ == StagingMode::manual) {
      guard->manual_pending = saturating_sub(guard->manual_pending, entries_.size() - position_);
    } else {
      guard->is_seeding = false;
      guard->seed_staging_finished = false;
    }
  }

  // A failed run takes back what it staged when asked, leaves its error for the progress report
  // and gives back the count of what it will never stage.
  void failed(bool remove_staged, const std::string& message) {
    append_uploader_log("staging worker: " + message);
    if (remove_staged && mode_ == StagingMode::manual) {
      std::uint64_t removed = 0;
      // Files the engine already took are gone, and a name may hold a newer run's file by now:
      // only this run's own files, unchanged, are removed.
      for (const auto& placed : placed_)
        if (placer_.remove_if_unchanged(placed)) ++removed;
      if (removed != 0)
        append_uploader_log("staging worker: removed " + std::to_string(removed) + " file(s) staged before the failure");
    }
    auto guard = lock_app_state(*state_);
    guard->staging_error = message;
    if (mode_ == StagingMode::manual) {
      guard->manual_pending = saturating_sub(guard->manual_pending, entries_.size() - position_);
    } else {
      guard->is_seeding = false;
    }
  }

  AppStateHandle state_;
  StagingList entries_;
  fs::path staging_;
  CancelFlag cancel_;
  StagingPlan plan_;
  StagingMode mode_;
  const EngineSeams& seams_;
  StagingPlacer placer_;

  std::uint64_t position_ = 0;
  std::vector<PlacedFile> placed_;
  Instant reference_at_{};
  std::uint64_t reference_stdout_ = 0;
  std::uint64_t reference_count_ = UINT64_MAX;
  std::optional<fs::path> staging_root_;
  std::optional<Instant> last_poll_;
  std::uint64_t previous_staged_bytes_ = 0;
  std::uint64_t bytes_gone_ = 0;
  std::chrono::nanoseconds time_watched_{0};
  std::optional<Instant> missing_since_;
  bool free_space_warned_ = false;
};

}  // namespace

void staging_worker(AppStateHandle state, StagingList entries, fs::path staging, CancelFlag cancel,
                    StagingPlan plan, StagingMode mode) {
  try {
    Run(std::move(state), std::move(entries), std::move(staging), std::move(cancel), plan, mode).run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "staging worker stopped: %s\n", e.what());
  }
}

void staging_thread_main(AppStateHandle state, StagingList entries, fs::path staging, CancelFlag cancel,
                         StagingPlan plan) {
  staging_worker(std::move(state), std::move(entries), std::move(staging), std::move(cancel), plan,
                 StagingMode::manual);
}

void staging_thread_main_seed(AppStateHandle state, StagingList entries, fs::path staging,
                              CancelFlag cancel, StagingPlan plan) {
  staging_worker(std::move(state), std::move(entries), std::move(staging), std::move(cancel), plan,
                 StagingMode::seeding);
}

}  // namespace velquin
