#include "sync/session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "core/background.hpp"
#include "core/home.hpp"
#include "platform/files.hpp"

namespace velquin {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code() { return {errno, std::generic_category()}; }

std::string describe(const std::error_code& ec) { return ec.message(); }

// One level, with the given mode; the existing-folder rule of create_dir_once.
std::expected<void, DirError> make_dir(const fs::path& p, mode_t mode) {
  if (::mkdir(p.c_str(), mode) == 0) return {};
  const auto ec = errno_code();
  if (ec.value() != EEXIST) return std::unexpected(DirError{ec, describe(ec)});
  if (is_real_dir(p)) return {};
  return std::unexpected(DirError{ec, p.string() + " exists but is not a directory"});
}

std::string no_session_text() {
  if (const std::string* err = SESSION_DIR_ERROR.get()) return *err;
  return "No session directory was created.";
}

constexpr const char* kSubdirs[] = {"staging", "config", "stubs"};
constexpr const char* kStubs[] = {"metadata", "processed", "auxiliary", "work"};

}  // namespace

bool is_real_dir(const fs::path& p) { return platform::is_real_dir(p); }

std::expected<void, DirError> create_dir_once(const fs::path& p) { return make_dir(p, 0777); }

std::expected<fs::path, std::string> create_named_dir(const fs::path& base, const fs::path& session) {
  const fs::path parent = base.parent_path();
  if (!parent.empty()) {
    if (auto r = create_dir_once(parent); !r)
      return std::unexpected("Failed to create " + parent.string() + ": " + r.error().text);
  }
  if (auto r = create_dir_once(base); !r)
    return std::unexpected("Failed to create " + base.string() + ": " + r.error().text);
  const fs::path name = session.filename();
  if (name.empty()) return std::unexpected(std::string("session directory has no name"));
  const fs::path dir = base / name;
  if (auto r = create_dir_once(dir); !r)
    return std::unexpected("Failed to create " + dir.string() + ": " + r.error().text);
  return dir;
}

std::expected<fs::path, std::string> init_session_dir(const fs::path& app_data) {
  auto fail = [](std::string text) -> std::expected<fs::path, std::string> {
    SESSION_DIR_ERROR.set(text);
    return std::unexpected(std::move(text));
  };
  const fs::path sessions = app_data / "sessions";

  std::error_code ec;
  fs::create_directories(app_data, ec);
  if (ec) return fail("Failed to create " + app_data.string() + ": " + describe(ec));

  if (::mkdir(sessions.c_str(), 0777) != 0) {
    const auto err = errno_code();
    if (err.value() != EEXIST) return fail("Failed to create " + sessions.string() + ": " + describe(err));
    auto st = platform::lstat_path(sessions);
    if (!st) return fail("Cannot inspect " + sessions.string() + ": " + describe(st.error()));
    if (!S_ISDIR(st->st_mode))
      return fail(sessions.string() +
                  " is not a directory. Refusing to use it: a symlink here would let another account redirect "
                  "staged data and have the startup sweep delete whatever it points at.");
  }

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::string name = "s-" + std::to_string(static_cast<unsigned>(::getpid())) + "-" +
                           std::to_string(nanos < 0 ? 0 : static_cast<unsigned long long>(nanos));
  const fs::path session = sessions / name;
  // Owner-only: the folder holds staged copies of the user's data.
  if (::mkdir(session.c_str(), 0700) != 0)
    return fail("Failed to create session dir " + session.string() + ": " + describe(errno_code()));
  if (auto r = platform::touch_empty_file(session / "heartbeat"); !r)
    return fail("Failed to write heartbeat in " + session.string() + ": " + describe(r.error()));
  for (const char* sub : kSubdirs) {
    if (auto r = create_dir_once(session / sub); !r)
      return fail(std::string("Failed to create ") + sub + " dir: " + r.error().text);
  }
  for (const char* stub : kStubs) {
    if (auto r = create_dir_once(session / "stubs" / stub); !r)
      return fail(std::string("Failed to create stub dir ") + stub + ": " + r.error().text);
  }
  if (!SESSION_DIR.set(session)) return std::unexpected(std::string("session dir already initialised"));

  if (auto home = app_home_dir()) {
    const fs::path logs = *home / "logs";
    if (auto folder = create_named_dir(logs, session)) update_current_link(logs, *folder);
  }
  prune_log_folders();
  return session;
}

std::optional<fs::path> session_staging_dir() {
  const fs::path* root = SESSION_DIR.get();
  if (root == nullptr) return std::nullopt;
  return *root / "staging";
}

std::optional<fs::path> session_stubs_dir() {
  const fs::path* root = SESSION_DIR.get();
  if (root == nullptr) return std::nullopt;
  return *root / "stubs";
}

std::optional<fs::path> session_logs_dir() {
  const fs::path* root = SESSION_DIR.get();
  if (root == nullptr) return std::nullopt;
  auto home = app_home_dir();
  if (!home) return std::nullopt;
  fs::path name = root->filename();
  if (name.empty()) return std::nullopt;
  return *home / "logs" / name;
}

std::expected<fs::path, std::string> ensure_session_logs_dir() {
  const fs::path* root = SESSION_DIR.get();
  if (root == nullptr) return std::unexpected(no_session_text());
  auto home = app_home_dir();
  if (!home) return std::unexpected(std::string("no home directory"));
  return create_named_dir(*home / "logs", *root);
}

std::expected<void, std::string> require_session_dirs() {
  const fs::path* root = SESSION_DIR.get();
  if (root == nullptr) return std::unexpected(no_session_text());
  if (!is_real_dir(*root))
    return std::unexpected("The session directory " + root->string() +
                           " has been removed. Restart the app: recreating it here would not restore its "
                           "permissions.");
  for (const char* sub : kSubdirs) {
    if (auto r = create_dir_once(*root / sub); !r)
      return std::unexpected(std::string("Failed to create ") + sub + ": " + r.error().text);
  }
  for (const char* stub : kStubs) {
    if (auto r = create_dir_once(*root / "stubs" / stub); !r)
      return std::unexpected(std::string("Failed to create stub ") + stub + ": " + r.error().text);
  }
  return {};
}

std::expected<void, std::string> ensure_session_subdirs(const SessionDirs&) {
  if (auto r = require_session_dirs(); !r) return r;
  if (auto r = ensure_session_logs_dir(); !r) return std::unexpected(r.error());
  return {};
}

std::optional<SessionDirs> build_session_dirs() {
  const fs::path* root = SESSION_DIR.get();
  auto staging = session_staging_dir();
  auto stubs = session_stubs_dir();
  auto logs = session_logs_dir();
  if (root == nullptr || !staging || !stubs || !logs) return std::nullopt;
  return SessionDirs{*root, *staging, *stubs, *root / "config", *logs / "engine.stdout.log",
                     *logs / "engine.stderr.log"};
}

std::expected<SessionDirs, std::string> session_dirs(AppStateRecord& state) {
  if (state.session_dirs) return *state.session_dirs;
  if (auto built = build_session_dirs()) {
    state.session_dirs = *built;
    return *built;
  }
  if (const std::string* err = SESSION_DIR_ERROR.get()) return std::unexpected(*err);
  return std::unexpected(std::string("No session directory; cannot stage uploads."));
}

void update_current_link(const fs::path& logs, const fs::path& new_folder) {
  const fs::path next = logs / "current.new";
  const fs::path current = logs / "current";
  if (platform::lstat_path(next)) {
    if (::unlink(next.c_str()) != 0) return;
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(new_folder, ec);
  const fs::path& target = ec ? new_folder : absolute;
  // Replaced through a temporary of this process's own, never written in place: the logs folder is
  // shared by every run, and whatever stands at the name (a link to another file, a FIFO) is replaced
  // as an entry, not written through.
  const fs::path path_file = logs / "current-path.txt";
  fs::path temporary = path_file;
  temporary += "." + std::to_string(static_cast<unsigned>(::getpid())) + ".tmp";
  (void)platform::write_owner_only_file(path_file, temporary, target.string() + "\n");
  if (::symlink(target.c_str(), next.c_str()) != 0) return;
  if (auto st = platform::lstat_path(current); st && !S_ISLNK(st->st_mode)) {
    ::unlink(next.c_str());
    return;
  }
  // rename never follows: an existing `current` link is replaced as an entry.
  if (::rename(next.c_str(), current.c_str()) != 0) ::unlink(next.c_str());
}

void prune_log_folders() {
  auto home = app_home_dir();
  if (!home) return;
  const fs::path logs = *home / "logs";
  struct Folder {
    fs::path path;
    std::chrono::system_clock::time_point modified;
  };
  std::vector<Folder> folders;
  std::error_code ec;
  fs::directory_iterator it(logs, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    auto st = platform::lstat_path(it->path());
    if (!st) return;
    if (S_ISDIR(st->st_mode)) folders.push_back({it->path(), platform::modification_time(*st)});
  }
  if (ec) return;
  std::stable_sort(folders.begin(), folders.end(),
                   [](const Folder& a, const Folder& b) { return a.modified > b.modified; });
  for (size_t i = 5; i < folders.size(); ++i) {
    std::error_code rm;
    fs::remove_all(folders[i].path, rm);
  }
}

void write_heartbeat() {
  if (const fs::path* root = SESSION_DIR.get()) write_heartbeat(*root);
}

void write_heartbeat(const fs::path& session) { (void)platform::touch_empty_file(session / "heartbeat"); }

void heartbeat_loop(const std::stop_token& stop, const fs::path& session) {
  do {
    write_heartbeat(session);
  } while (sleep_unless_stopped(stop, std::chrono::seconds(30)));
}

void remove_session_dir() {
  const fs::path* root = SESSION_DIR.get();
  if (root == nullptr || !is_real_dir(*root)) return;
  std::error_code ec;
  fs::remove_all(*root, ec);
}

}  // namespace velquin
