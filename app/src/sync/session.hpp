// The run's private session directory in the application data folder, its log folder under the
// home tool folder, and the heartbeat that tells later runs this one is alive.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "sync/once_cell.hpp"

namespace velquin {

// The session directory of this run, set once by init_session_dir.
inline OnceCell<std::filesystem::path> SESSION_DIR;
// The text of the first failed init_session_dir (only when SESSION_DIR was not set by it).
inline OnceCell<std::string> SESSION_DIR_ERROR;

// SESSION_DIR/staging and SESSION_DIR/stubs; none while SESSION_DIR is unset.
std::optional<std::filesystem::path> session_staging_dir();
std::optional<std::filesystem::path> session_stubs_dir();

// home tool folder/logs/<name of SESSION_DIR>; none when SESSION_DIR is unset, when there is no
// home folder or the session directory has no name. Creates nothing.
std::optional<std::filesystem::path> session_logs_dir();

}  // namespace velquin
