#include "platform/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace velquin::platform {

namespace fs = std::filesystem;

namespace {

// Folders this shallow keep their descriptor while they still have sub-folders to enter, so that
// an ordinary tree is walked without opening any folder twice. Deeper folders are opened again
// when the walk comes back to them, so that a tree thousands of levels deep needs no more
// descriptors than a shallow one.
constexpr std::size_t kKeptDepth = 16;

// What the staging rules already leave out: a folder this user cannot read, and one that vanished
// or became a link or a file since it was listed.
bool skipped_without_a_word(int error) {
  return error == EACCES || error == EPERM || error == ENOENT || error == ENOTDIR || error == ELOOP;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Frame {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;           // its name in its parent; empty for the root
  std::size_t path_size = 0;  // the walk's path up to and including this folder
  std::vector<std::string> subfolders;
  std::size_t next = 0;
  bool has_work() const { return next < subfolders.size(); }
};

class Walker {
 public:
  Walker(const WalkOptions& options, const std::function<void(const WalkedFile&)>& visit)
      : options_(options), visit_(visit), buffer_(std::make_unique<char[]>(kBufferSize)) {}
  ~Walker() {
    for (Frame& f : stack_) close_fd(f.fd);
  }

  std::optional<WalkShortfall> run(const fs::path& root) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (options_.follow_root_link ? 0 : O_NOFOLLOW);
    path_ = root.native();
    while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
    const int fd = open_any_length(root.native(), flags);
    if (fd < 0) {
      if (!skipped_without_a_word(errno)) note(path_, errno);
      return std::move(shortfall_);
    }
    if (!enter(fd, {})) return std::move(shortfall_);
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (!top.has_work()) {
        leave();
        continue;
      }
      if (top.fd < 0) {
        top.fd = reopen(stack_.size() - 1, -1, 0);
        if (top.fd < 0) {
          note(path_, errno);
          top.next = top.subfolders.size();
          continue;
        }
      }
      const std::string& name = top.subfolders[top.next++];
      if (path_.empty() || path_.back() != '/') path_.push_back('/');
      path_.append(name);
      const int child = open_child(top.fd, name);
      if (child < 0) {
        if (!skipped_without_a_word(errno)) note(path_, errno);
        path_.resize(top.path_size);
        continue;
      }
      // A folder whose sub-folders are all entered is never needed again; a deep one is opened
      // again on the way back.
      if (!top.has_work() || stack_.size() > kKeptDepth) close_fd(top.fd);
      enter(child, name);
    }
    return std::move(shortfall_);
  }

 private:
  static constexpr std::size_t kBufferSize = 32 * 1024;

  void note(const std::string& path, int error) {
    if (shortfall_) ++shortfall_->folders;
    else shortfall_ = WalkShortfall{path, std::error_code(error, std::generic_category())};
  }

  // Opens a sub-folder; when descriptors run out, the ones kept for the way back are given up
  // first (they can be opened again), then it is tried once more.
  int open_child(int parent, const std::string& name) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent, name.c_str(), flags);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && release_kept()) fd = ::openat(parent, name.c_str(), flags);
    return fd;
  }

  bool release_kept() {
    bool released = false;
    // The current folder (the last frame) is in use; every other can be found again.
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i)
      if (stack_[i].fd >= 0) {
        close_fd(stack_[i].fd);
        released = true;
      }
    return released;
  }

  // Pushes the folder open at `fd` and lists it. False when it could not be.
  bool enter(int fd, std::string name) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      note(path_, errno);
      ::close(fd);
      path_.resize(stack_.empty() ? 0 : stack_.back().path_size);
      return false;
    }
    Frame frame;
    frame.fd = fd;
    frame.dev = st.st_dev;
    frame.ino = st.st_ino;
    frame.name = std::move(name);
    frame.path_size = path_.size();
    stack_.push_back(std::move(frame));
    list(stack_.back());
    return true;
  }

  // Pops the finished folder; the nearest folder above with work left gets its descriptor back.
  void leave() {
    Frame finished = std::move(stack_.back());
    stack_.pop_back();
    std::size_t j = stack_.size();
    while (j > 0 && !stack_[j - 1].has_work()) --j;
    if (j == 0) {
      close_fd(finished.fd);
      for (Frame& f : stack_) close_fd(f.fd);
      stack_.clear();
      return;
    }
    Frame& target = stack_[j - 1];
    // Folders between the finished one and the target are done with.
    for (std::size_t i = j; i < stack_.size(); ++i) close_fd(stack_[i].fd);
    if (target.fd < 0) target.fd = reopen(j - 1, finished.fd, stack_.size() + 1 - j);
    close_fd(finished.fd);
    stack_.resize(j);
    path_.resize(target.path_size);
    if (target.fd < 0) {
      note(path_, errno == 0 ? ENOENT : errno);
      target.next = target.subfolders.size();
    }
  }

  // The descriptor of stack_[index] again: `up` levels above `from` through "..", or down by name
  // from the nearest folder that still has its descriptor, whichever is shorter, checked to be
  // the same folder. -1 with errno when it moved or cannot be opened.
  int reopen(std::size_t index, int from, std::size_t up) {
    std::size_t anchor = index;
    while (anchor > 0 && stack_[anchor].fd < 0) --anchor;
    const bool anchored = stack_[anchor].fd >= 0;
    if (from >= 0 && (!anchored || up <= index - anchor)) {
      int fd = ::fcntl(from, F_DUPFD_CLOEXEC, 0);
      for (std::size_t i = 0; fd >= 0 && i < up; ++i) {
        const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = parent;
      }
      if (fd >= 0 && same_folder(fd, stack_[index])) return fd;
      close_fd(fd);
    }
    if (!anchored) {
      errno = ENOENT;
      return -1;
    }
    int fd = ::fcntl(stack_[anchor].fd, F_DUPFD_CLOEXEC, 0);
    for (std::size_t i = anchor + 1; fd >= 0 && i <= index; ++i) {
      const int child = ::openat(fd, stack_[i].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(fd);
      fd = child;
      if (fd >= 0 && !same_folder(fd, stack_[i])) {
        close_fd(fd);
        errno = ENOENT;
      }
    }
    return fd;
  }

  static bool same_folder(int fd, const Frame& frame) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 && st.st_dev == frame.dev && st.st_ino == frame.ino;
  }

  // Visits the folder's files and keeps the names of its sub-folders.
  void list(Frame& frame) {
    char* const buffer = buffer_.get();
    for (;;) {
      const ssize_t n = ::getdents64(frame.fd, buffer, kBufferSize);
      if (n == 0) return;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (!skipped_without_a_word(errno)) note(path_, errno);
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct dirent64*>(buffer + at);
        at += e->d_reclen;
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        unsigned char type = e->d_type;
        struct stat st{};
        bool have_stat = false;
        if (type == DT_UNKNOWN) {
          if (::fstatat(frame.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          have_stat = true;
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR) {
          frame.subfolders.emplace_back(name);
          continue;
        }
        if (type != DT_REG) continue;
        if (options_.with_metadata && !have_stat)
          have_stat = ::fstatat(frame.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        if (path_.empty() || path_.back() != '/') path_.push_back('/');
        const std::size_t name_at = path_.size();
        path_.append(name);
        visit_(WalkedFile{path_, std::string_view(path_).substr(name_at),
                          (options_.with_metadata && have_stat) ? &st : nullptr});
        path_.resize(frame.path_size);
      }
    }
  }

  const WalkOptions& options_;
  const std::function<void(const WalkedFile&)>& visit_;
  std::unique_ptr<char[]> buffer_;
  std::vector<Frame> stack_;
  std::string path_;
  std::optional<WalkShortfall> shortfall_;
};

}  // namespace

std::optional<WalkShortfall> walk_regular_files(const fs::path& root, const WalkOptions& options,
                                                const std::function<void(const WalkedFile&)>& visit) {
  return Walker(options, visit).run(root);
}

int open_any_length(const std::string& path, int flags, mode_t mode) {
  if (path.size() < PATH_MAX) return ::open(path.c_str(), flags, mode);
  int dir = AT_FDCWD;
  std::size_t at = 0;
  auto give_up = [&](int error) {
    if (dir != AT_FDCWD) ::close(dir);
    errno = error;
    return -1;
  };
  while (path.size() - at >= PATH_MAX) {
    const std::size_t cut = path.rfind('/', at + PATH_MAX - 2);
    if (cut == std::string::npos || cut < at) return give_up(ENAMETOOLONG);
    // The root's own "/" for a leading slash; a doubled slash is no step.
    const std::string step = path.substr(at, cut == 0 ? 1 : cut - at);
    at = cut + 1;
    if (step.empty()) continue;
    const int next = ::openat(dir, step.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) return give_up(errno);
    if (dir != AT_FDCWD) ::close(dir);
    dir = next;
  }
  const int fd = ::openat(dir, path.c_str() + at, flags, mode);
  const int error = errno;
  if (dir != AT_FDCWD) ::close(dir);
  errno = error;
  return fd;
}

}  // namespace velquin::platform
