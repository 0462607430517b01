// The engine gate and the restart sequence through which every engine replacement goes, the
// manual-mode restart and the engine stop at exit.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "records/error.hpp"
#include "platform/process.hpp"
#include "core/state.hpp"
#include "sync/state_lock.hpp"

namespace velquin {

// BUSY, retryable: "The upload service is restarting. Try again in a moment."
McpError restarting_error();
// GUI_SHUTTING_DOWN: "The application is closing."
McpError closing_error();

// Deletes the running engine's configuration file, marks the gate Restarting (unless the program is
// closing) and takes the engine child out. Caller holds the lock.
std::optional<platform::ChildProcess> remove_engine_config(AppStateRecord& state);

// Terminates the child and waits for its exit; errors are dropped.
void kill_and_wait(platform::ChildProcess& child);

// Steps 1 to 5 of the restart sequence, entered with the lock held and the gate Idle: the old
// engine is stopped with the lock released, then the lock is taken again. Gives false when the
// program began closing meanwhile (the gate is then Closed and nothing may start); true with the
// gate set back to Idle.
bool run_restart_sequence(StateLock& lock);

// Starts a manual-mode engine on the session's staging folder. Caller holds the lock, the gate is
// Idle and no engine child is stored. Gives the text of the first failing step.
std::expected<void, std::string> restart_engine_manual(AppStateRecord& state, const std::string& license_path);

// At exit: closes the gate, stops the engine and, when a restart is under way, waits for it to
// notice (5 s at most).
void stop_engine_for_exit(AppState& state);

}  // namespace velquin
