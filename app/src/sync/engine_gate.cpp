#include "sync/engine_gate.hpp"

#include <chrono>
#include <system_error>

#include "sync/engine_config.hpp"
#include "sync/engine_launch.hpp"
#include "sync/seams.hpp"
#include "sync/session.hpp"
#include "sync/sweep.hpp"

namespace velquin {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

McpError restarting_error() {
  return new_mcp_error(ErrorKind::BUSY, "The upload service is restarting. Try again in a moment.");
}

McpError closing_error() { return new_mcp_error(ErrorKind::GUI_SHUTTING_DOWN, "The application is closing."); }

std::optional<platform::ChildProcess> remove_engine_config(AppStateRecord& state) {
  if (auto config = std::exchange(state.engine_config_path, std::nullopt)) {
    std::error_code ec;
    fs::remove(*config, ec);
  }
  if (state.engine_gate == EngineGate::Idle || state.engine_gate == EngineGate::Restarting)
    state.engine_gate = EngineGate::Restarting;
  return std::exchange(state.engine_child, std::nullopt);
}

void kill_and_wait(platform::ChildProcess& child) { engine_seams().kill_and_wait(child); }

bool run_restart_sequence(StateLock& lock) {
  auto old = remove_engine_config(*lock);
  lock.unlock();
  if (old) {
    kill_and_wait(*old);
    old.reset();
  }
  lock.relock();
  if (lock->engine_gate == EngineGate::CloseRequested) {
    lock->engine_gate = EngineGate::Closed;
    return false;
  }
  if (lock->engine_gate == EngineGate::Closed) return false;
  lock->engine_gate = EngineGate::Idle;
  return true;
}

std::expected<void, std::string> restart_engine_manual(AppStateRecord& state, const std::string& license_path) {
  clear_engine_pid(state);
  auto dirs = session_dirs(state);
  if (!dirs) return std::unexpected(dirs.error());
  auto binary = locate_engine_binary(state);
  if (!binary) return std::unexpected(binary.error());
  if (auto r = ensure_session_subdirs(*dirs); !r) return std::unexpected(r.error());
  auto config = write_engine_config(license_path, dirs->staging.string(), true, std::string("1s"), "daemon.conf", *dirs);
  if (!config) return std::unexpected(config.error());
  auto child = spawn_engine(state, *binary, *config, *dirs);
  if (!child) return std::unexpected(child.error());
  state.engine_child = std::move(*child);
  state.engine_config_path = *config;
  state.engine_raw_dir = dirs->staging;
  state.auto_sync_running = false;
  state.last_logged_error.reset();
  return {};
}

void stop_engine_for_exit(AppState& state) {
  const EngineSeams& seams = engine_seams();
  EngineGate before;
  std::optional<platform::ChildProcess> child;
  {
    auto guard = lock_app_state(state);
    before = guard->engine_gate;
    if (auto config = std::exchange(guard->engine_config_path, std::nullopt)) {
      std::error_code ec;
      fs::remove(*config, ec);
    }
    guard->engine_gate = (before == EngineGate::Idle || before == EngineGate::Closed) ? EngineGate::Closed
                                                                                      : EngineGate::CloseRequested;
    child = std::exchange(guard->engine_child, std::nullopt);
  }
  if (child) {
    kill_and_wait(*child);
    child.reset();
  }
  if (before == EngineGate::Idle || before == EngineGate::Closed) return;
  const auto deadline = seams.now() + 5s;
  for (;;) {
    if (seams.now() >= deadline) return;
    {
      auto guard = lock_app_state(state);
      if (guard->engine_gate != EngineGate::CloseRequested) return;
    }
    seams.sleep_for(20ms);
  }
}

}  // namespace velquin
