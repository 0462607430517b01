// The supervisor: every 500 ms it samples the engine's written bytes, counts the staged files the
// engine has taken, keeps a manual-mode engine running outside auto-sync, records the handshake,
// replaces an engine that exited and switches a finished seeding run to live auto-sync.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/state.hpp"

namespace velquin {

inline constexpr std::chrono::milliseconds supervisor_interval{500};

// One supervisor step.
void supervise_engine(AppState& state);

// The ticker's panic guard around one step: a step that throws is logged once per distinct text.
// `last_panic` is the ticker's memory of the last text it logged.
void supervise_engine_guarded(AppState& state, std::optional<std::string>& last_panic);

// The text of a thrown exception, or "panicked with a non-string payload".
std::string panic_payload_text(std::exception_ptr payload);

// Thread body: a guarded step, then the interval, until a stop is asked.
void supervisor_ticker(const std::stop_token& stop, AppStateHandle state, std::chrono::nanoseconds interval);

// Starts the ticker on a thread of its own, which stops when the returned thread is destroyed.
std::jthread start_supervisor_ticker(AppStateHandle state);

}  // namespace velquin
