#include "sync/staging_worker.hpp"
#include "sync/saturating.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "platform/files.hpp"
#include "sync/seams.hpp"
#include "records/text.hpp"
#include "sync/uploader_log.hpp"

namespace velquin {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ChildState = platform::ChildProcess::State;

namespace {

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// Copies the source (links followed) into a new file at `tmp`, created exclusively: false, with
// nothing written, when a file of that name exists. An existing file is never removed or written
// through: it may be another run's file being written, or a hard link to someone's own data.
std::expected<bool, std::string> copy_to_new_file(const fs::path& source, const fs::path& tmp) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(errno_text());
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } in_closer{in};
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0 && errno == EEXIST) return false;
  if (out < 0) return std::unexpected(errno_text());
  // From here the file is this copy's own: a failure removes it again.
  struct Output {
    int fd;
    const fs::path& path;
    bool done = false;
    ~Output() {
      if (fd >= 0) ::close(fd);
      if (!done) ::unlink(path.c_str());
    }
  } output{out, tmp};
  struct stat st{};
  if (::fstat(in, &st) != 0) return std::unexpected(errno_text());
  // The kernel copies (and may share extents); plain reads where it cannot.
  bool fallback = false;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        fallback = true;
        break;
      }
      return std::unexpected(errno_text());
    }
  }
  if (fallback) {
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_text());
      }
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(errno_text());
        }
        done += w;
      }
    }
  }
  output.fd = -1;
  if (::close(out) != 0) return std::unexpected(errno_text());
  output.done = true;
  return true;
}

// The n-th temporary name of a staged file: "x.h5.tmp", then "x.h5.1.tmp", "x.h5.2.tmp", ... all
// left alone by the engine and by the listing of staged files.
fs::path temporary_name(const fs::path& dest, int n) {
  return dest.native() + (n == 0 ? std::string() : "." + std::to_string(n)) + ".tmp";
}

// `name` with " (n)" before its extension.
fs::path numbered(const fs::path& name, int n) {
  const std::string file = name.filename().string();
  auto ext = system_extension(file);
  const std::string stem = ext ? file.substr(0, file.size() - ext->size() - 1) : file;
  const std::string suffix = ext ? "." + std::string(*ext) : std::string();
  return name.parent_path() / (stem + " (" + std::to_string(n) + ")" + suffix);
}

}  // namespace

StagingPlan default_staging_plan() { return {500ms, 600s, 5s, 10'737'418'240ULL, true}; }

CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

std::expected<fs::path, std::string> place_staged_file(const StagingEntry& entry, const fs::path& staging) {
  fs::path name = entry.name;
  const fs::path dest = staging / name;
  if (dest.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return std::unexpected("Failed to create dir: " + ec.message());
  }
  // A temporary file of this entry's own, created exclusively (link and O_EXCL both refuse an
  // existing name): another run staging a file of the same name at the same time writes its own, so
  // neither deletes, overwrites or finalises the other's.
  const bool settled = is_settled_file(entry.source);
  fs::path tmp;
  for (int n = 0;; ++n) {
    if (n > 10000) return std::unexpected("Failed to copy " + display_path(entry.source) + ": no free temporary name");
    tmp = temporary_name(dest, n);
    if (settled) {
      if (::link(entry.source.c_str(), tmp.c_str()) == 0) break;
      if (errno == EEXIST) continue;
    }
    auto created = copy_to_new_file(entry.source, tmp);
    if (!created) return std::unexpected("Failed to copy " + display_path(entry.source) + ": " + created.error());
    if (*created) break;
  }
  // Only a complete file gets a name the engine takes, and never one staged earlier: that one
  // would be lost unseen.
  for (int n = 2;; ++n) {
    const fs::path target = staging / name;
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return name;
    if (errno != EEXIST || n > 10000) {
      const std::string e = errno_text();
      ::unlink(tmp.c_str());
      return std::unexpected("Failed to finalise " + display_path(target) + ": " + e);
    }
    name = numbered(entry.name, n);
  }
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
        seams_(engine_seams()) {}

  void run() {
    reference_at_ = seams_.now();
    reference_stdout_ = stdout_size();
    if (plan_.exempt_same_volume) staging_root_ = volume_root_of(staging_);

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
          auto placed = place_staged_file(entries_[position_], staging_);
          if (!placed) return failed(true, placed.error());
          placed_names_.push_back(*placed);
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

  // cleanup_failed_staging
  void failed(bool remove_staged, const std::string& message) {
    append_uploader_log("staging worker: " + message);
    if (remove_staged && mode_ == StagingMode::manual) {
      std::uint64_t removed = 0;
      for (const auto& name : placed_names_)
        if (::unlink((staging_ / name).c_str()) == 0) ++removed;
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

  std::uint64_t position_ = 0;
  std::vector<fs::path> placed_names_;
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
