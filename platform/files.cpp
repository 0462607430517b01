#include "platform/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace velquin::platform {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports a failure of the close itself.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

std::expected<struct stat, std::error_code> lstat_path(const std::filesystem::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(last_error());
  return st;
}

std::expected<struct stat, std::error_code> stat_path(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(last_error());
  return st;
}

bool is_real_dir(const std::filesystem::path& p) {
  auto st = lstat_path(p);
  return st && S_ISDIR(st->st_mode);
}

std::optional<std::uint64_t> file_size_of(const std::filesystem::path& p) {
  auto st = stat_path(p);
  if (!st) return std::nullopt;
  return static_cast<std::uint64_t>(st->st_size);
}

std::chrono::system_clock::time_point modification_time(const struct stat& st) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

std::expected<void, std::error_code> set_modification_time(const std::filesystem::path& p,
                                                           std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts[0].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (ts[0].tv_nsec < 0) {
    ts[0].tv_nsec += 1'000'000'000;
    ts[0].tv_sec -= 1;
  }
  ts[1] = ts[0];
  if (::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> touch_empty_file(const std::filesystem::path& p) {
  Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (::futimens(fd.get(), nullptr) != 0) return std::unexpected(last_error());
  if (!fd.close()) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> write_whole_file(const std::filesystem::path& p, std::string_view content) {
  Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (!write_all(fd.get(), content)) return std::unexpected(last_error());
  if (!fd.close()) return std::unexpected(last_error());
  return {};
}

std::expected<void, AtomicWriteError> write_owner_only_file(const std::filesystem::path& target,
                                                            const std::filesystem::path& temporary,
                                                            std::string_view content) {
  auto fail = [](AtomicWriteError::Stage stage) {
    return std::unexpected(AtomicWriteError{stage, last_error()});
  };
  // unlink never follows a link, so a link planted at the temporary name goes, not its target.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return fail(AtomicWriteError::Stage::temporary);
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(AtomicWriteError::Stage::temporary);
  // The umask cannot widen 0600, but an inherited ACL default could: pin the mode.
  if (::fchmod(fd.get(), 0600) != 0) return fail(AtomicWriteError::Stage::temporary);
  if (!write_all(fd.get(), content) || ::fsync(fd.get()) != 0) return fail(AtomicWriteError::Stage::temporary);
  if (!fd.close()) return fail(AtomicWriteError::Stage::temporary);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    auto err = AtomicWriteError{AtomicWriteError::Stage::rename, last_error()};
    ::unlink(temporary.c_str());
    return std::unexpected(err);
  }
  return {};
}

}  // namespace velquin::platform
