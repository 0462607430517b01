#include "platform/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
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

const std::error_category& file_fault_category() {
  struct Category final : std::error_category {
    const char* name() const noexcept override { return "velquin file"; }
    std::string message(int value) const override {
      switch (static_cast<FileFault>(value)) {
        case FileFault::not_regular: return "not a regular file";
        case FileFault::too_large: return "file too large";
        case FileFault::linked: return "the file has other hard links";
        case FileFault::symbolic_link: return "a symbolic link stands in the file's place";
      }
      return "unusable file";
    }
  };
  static const Category category;
  return category;
}

std::error_code make_error_code(FileFault fault) { return {static_cast<int>(fault), file_fault_category()}; }

namespace {

// The fault of an open file that is not a regular file.
std::error_code not_regular_fault(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return {EISDIR, std::generic_category()};
  return make_error_code(FileFault::not_regular);
}

// The rule of every in-place write: a regular file with this one name.
std::expected<int, std::error_code> open_for_writing(const std::filesystem::path& p, int flags, mode_t mode) {
  Fd fd(::open(p.c_str(), flags | O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    // With O_NOFOLLOW, ELOOP means the last name is itself a link.
    if (errno == ELOOP) return std::unexpected(make_error_code(FileFault::symbolic_link));
    return std::unexpected(last_error());
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_fault(st));
  if (st.st_nlink > 1) return std::unexpected(make_error_code(FileFault::linked));
  // Non-blocking served the open alone; whoever inherits the descriptor gets ordinary writes.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
  return fd.release();
}

}  // namespace

std::expected<int, std::error_code> open_regular_for_reading(const std::filesystem::path& p) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_fault(st));
  return fd.release();
}

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& p, std::size_t limit) {
  auto opened = open_regular_for_reading(p);
  if (!opened) return std::unexpected(opened.error());
  Fd fd(*opened);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit)
    return std::unexpected(make_error_code(FileFault::too_large));
  std::string content;
  content.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  for (;;) {
    // One byte of room beyond the limit tells a file that grew past it from one that ends there.
    if (have == content.size()) {
      if (content.size() > limit) return std::unexpected(make_error_code(FileFault::too_large));
      content.resize(std::min(limit + 1, std::max<std::size_t>(content.size() * 2, 4096)));
    }
    const ssize_t n = ::read(fd.get(), content.data() + have, content.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > limit) return std::unexpected(make_error_code(FileFault::too_large));
  content.resize(have);
  return content;
}

std::expected<int, std::error_code> open_for_append(const std::filesystem::path& p, mode_t mode) {
  return open_for_writing(p, O_APPEND, mode);
}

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
  auto opened = open_for_writing(p, 0, 0644);
  if (!opened) return std::unexpected(opened.error());
  Fd fd(*opened);
  // Truncated only once known to be a regular file of its own.
  if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(last_error());
  if (::futimens(fd.get(), nullptr) != 0) return std::unexpected(last_error());
  if (!fd.close()) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> write_whole_file(const std::filesystem::path& p, std::string_view content) {
  auto opened = open_for_writing(p, 0, 0644);
  if (!opened) return std::unexpected(opened.error());
  Fd fd(*opened);
  if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(last_error());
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
