#include "sync/engine_launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "sync/seams.hpp"
#include "sync/session.hpp"
#include "records/text.hpp"
#include "sync/uploader_log.hpp"

namespace velquin {

namespace fs = std::filesystem;

namespace {

class LogFd {
 public:
  // The engine writes through these: a link planted at a log's name must not lead its output
  // elsewhere, nor a FIFO there hold up the start.
  explicit LogFd(const fs::path& p) {
    auto opened = platform::open_for_append(p, 0644);
    if (opened) {
      fd_ = *opened;
    } else {
      error_ = opened.error();
    }
  }
  ~LogFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  LogFd(const LogFd&) = delete;
  LogFd& operator=(const LogFd&) = delete;
  int get() const { return fd_; }
  const std::error_code& error() const { return error_; }
  std::uint64_t size() const {
    struct stat st{};
    return ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }

 private:
  int fd_ = -1;
  std::error_code error_;
};

const char* yes_no(bool b) { return b ? "true" : "false"; }

}  // namespace

std::expected<fs::path, std::string> locate_engine_binary(AppStateRecord& state) {
  if (state.engine_binary) return *state.engine_binary;
  auto exe = platform::current_executable();
  if (!exe) return std::unexpected(exe.error());
  if (!exe->has_parent_path()) return std::unexpected(std::string("Could not determine app binary directory"));
  const fs::path folder = exe->parent_path();
  fs::path chosen = folder / engine_file_names[0];
  if (!platform::stat_path(chosen)) chosen = folder / engine_file_names[1];
  state.engine_binary = chosen;
  return chosen;
}

std::expected<platform::ChildProcess, std::string> spawn_engine(AppStateRecord& state, const fs::path& binary,
                                                                const fs::path& config, const SessionDirs& dirs) {
  auto exe = platform::current_executable();
  if (!exe) return std::unexpected(exe.error());
  const std::string diagnostics[] = {
      "current_exe:   " + display_path(*exe),
      "binary_path:   " + display_path(binary),
      std::string("binary_exists: ") + yes_no(platform::stat_path(binary).has_value()),
      "config_path:   " + display_path(config),
      std::string("config_exists: ") + yes_no(platform::stat_path(config).has_value()),
  };
  if (auto r = ensure_session_subdirs(dirs); !r) return std::unexpected(r.error());

  LogFd err(dirs.stderr_log);
  if (err.get() < 0)
    return std::unexpected("Failed to open engine log at " + display_path(dirs.stderr_log) + ": " +
                           err.error().message());
  LogFd out(dirs.stdout_log);
  if (out.get() < 0)
    return std::unexpected("Failed to open engine log at " + display_path(dirs.stdout_log) + ": " +
                           out.error().message());

  constexpr std::string_view rlimit_line = "rlimit_nofile: not available on this platform";
  state.handshake_done = false;
  state.engine_spawned_at.reset();
  state.stdout_offset = out.size();
  state.stderr_offset = err.size();

  auto child = platform::spawn_process(binary, {"--config", config.string(), "--log-level", "info"}, out.get(),
                                       err.get());
  if (!child) {
    const std::string text = "Failed to spawn " + display_path(binary) + ": " + child.error().message();
    bool fresh;
    {
      std::lock_guard lock(LAST_SPAWN_FAILURE.lock);
      fresh = is_new_message(LAST_SPAWN_FAILURE.text, text);
      LAST_SPAWN_FAILURE.started.reset();
    }
    append_uploader_log(rlimit_line);
    if (fresh) {
      for (const auto& line : diagnostics) append_uploader_log(line);
      append_uploader_log("spawn: FAILED: " + text);
    }
    return std::unexpected(text);
  }
  // An engine that exits at once is started again every tick: the same block every 500 ms would
  // fill the disk, so a start like the last one written is told by its pid alone.
  bool fresh;
  {
    std::string block(rlimit_line);
    for (const auto& line : diagnostics) block.append("\n").append(line);
    std::lock_guard lock(LAST_SPAWN_FAILURE.lock);
    fresh = is_new_message(LAST_SPAWN_FAILURE.started, block);
    LAST_SPAWN_FAILURE.text.reset();
  }
  if (fresh) {
    append_uploader_log(rlimit_line);
    for (const auto& line : diagnostics) append_uploader_log(line);
  }
  append_uploader_log("spawn: OK pid=" + std::to_string(child->pid()));
  (void)platform::write_whole_file(dirs.root / "engine.pid",
                                   std::to_string(child->pid()) + "\n" + display_path(binary) + "\n");
  state.engine_spawned_at = engine_seams().now();
  return std::move(*child);
}

}  // namespace velquin
