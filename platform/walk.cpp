#include "platform/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace velquin::platform {

namespace fs = std::filesystem;

namespace {

void walk_dir(int dirfd, std::string& path, const WalkOptions& options,
              const std::function<void(const WalkedFile&)>& visit) {
  DIR* dir = ::fdopendir(dirfd);
  if (dir == nullptr) {
    ::close(dirfd);
    return;
  }
  while (dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    unsigned char type = e->d_type;
    struct stat st{};
    bool have_stat = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      have_stat = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      const int sub = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      const size_t keep = path.size();
      if (path.empty() || path.back() != '/') path.push_back('/');
      path.append(name);
      walk_dir(sub, path, options, visit);
      path.resize(keep);
      continue;
    }
    if (type != DT_REG) continue;
    if (options.with_metadata && !have_stat)
      have_stat = ::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    const size_t keep = path.size();
    if (path.empty() || path.back() != '/') path.push_back('/');
    const size_t name_at = path.size();
    path.append(name);
    visit(WalkedFile{path, std::string_view(path).substr(name_at),
                     (options.with_metadata && have_stat) ? &st : nullptr});
    path.resize(keep);
  }
  ::closedir(dir);
}

}  // namespace

void walk_regular_files(const fs::path& root, const WalkOptions& options,
                        const std::function<void(const WalkedFile&)>& visit) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (options.follow_root_link ? 0 : O_NOFOLLOW);
  const int fd = ::open(root.c_str(), flags);
  if (fd < 0) return;
  std::string path = root.native();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  walk_dir(fd, path, options, visit);
}

}  // namespace velquin::platform
