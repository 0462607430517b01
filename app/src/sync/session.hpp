// The run's private session directory in the application data folder, its log folder under the
// home tool folder, and the heartbeat that tells later runs this one is alive.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>

#include "core/state.hpp"
#include "sync/once_cell.hpp"
#include "records/types.hpp"

namespace velquin {

// The session directory of this run, set once by init_session_dir.
inline OnceCell<std::filesystem::path> SESSION_DIR;
// The text of the first failed init_session_dir (only when SESSION_DIR was not set by it).
inline OnceCell<std::string> SESSION_DIR_ERROR;

// A failed file-system step: the system's error and the text that describes it.
struct DirError {
  std::error_code code;
  std::string text;
};

// The one test of a real directory: the path itself is a directory; a symbolic link never is.
bool is_real_dir(const std::filesystem::path& p);

// One-time set-up of the run's session directory under app_data/sessions, its sub-folders, its
// log folder and the `current` link. Sets SESSION_DIR, or SESSION_DIR_ERROR with the failure.
std::expected<std::filesystem::path, std::string> init_session_dir(const std::filesystem::path& app_data);

// Creates one folder (no parents); an existing real directory counts as success.
std::expected<void, DirError> create_dir_once(const std::filesystem::path& p);

// Creates base's parent and base (one level each), then base/<name of session>.
std::expected<std::filesystem::path, std::string> create_named_dir(const std::filesystem::path& base,
                                                                   const std::filesystem::path& session);

// SESSION_DIR/staging and SESSION_DIR/stubs; none while SESSION_DIR is unset.
std::optional<std::filesystem::path> session_staging_dir();
std::optional<std::filesystem::path> session_stubs_dir();

// home tool folder/logs/<name of SESSION_DIR>; none when SESSION_DIR is unset, when there is no
// home folder or the session directory has no name. Creates nothing.
std::optional<std::filesystem::path> session_logs_dir();

// The run's log folder, created (with `logs` and the home tool folder) when missing.
std::expected<std::filesystem::path, std::string> ensure_session_logs_dir();

// Makes the session directory's missing sub-folders again; never the session directory itself.
std::expected<void, std::string> require_session_dirs();

// require_session_dirs, then ensure_session_logs_dir.
std::expected<void, std::string> ensure_session_subdirs(const SessionDirs& dirs);

// The six paths from SESSION_DIR and session_logs_dir; none when either is missing.
std::optional<SessionDirs> build_session_dirs();

// The state's cached SessionDirs, built and cached on first use. The caller holds the lock.
std::expected<SessionDirs, std::string> session_dirs(AppStateRecord& state);

// Points logs/current at new_folder through logs/current.new, and names it in current-path.txt.
void update_current_link(const std::filesystem::path& logs, const std::filesystem::path& new_folder);

// Keeps the five newest real folders in the home tool folder's `logs`.
void prune_log_folders();

// Rewrites SESSION_DIR/heartbeat as an empty file stamped now; nothing when unset; silent.
void write_heartbeat();
// The same for the session directory `session`.
void write_heartbeat(const std::filesystem::path& session);

// Thread body: write_heartbeat of `session` every 30 seconds until a stop is asked.
void heartbeat_loop(const std::stop_token& stop, const std::filesystem::path& session);

// At exit: removes SESSION_DIR with everything in it when it is a real directory; silent.
void remove_session_dir();

}  // namespace velquin
