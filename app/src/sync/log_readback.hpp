// Reading the engine's logs back from the spawn offsets: its handshake, the file it works on, the
// failures it reports, the note shown while it is not ready, and the upload rate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/state.hpp"

namespace velquin {

inline constexpr std::uint64_t log_tail_limit = 65'536;

// The end of a log from `start`, at most its last 64 KiB, as UTF-8 (invalid sequences replaced).
// Empty when the file is shorter than `start`; none when it cannot be read.
std::optional<std::string> read_log_tail(const std::filesystem::path& path, std::uint64_t start);

// Whether the running engine has printed its handshake marker; keeps handshake_done current.
bool poll_engine_handshake(AppStateRecord& state);

// The note shown while the engine is not ready; none when ready.
std::optional<std::string> engine_status_text(const AppStateRecord& state, bool ready);

// The message of the first known failure marker found in the engine's standard error.
std::optional<std::string> engine_error_from_log(const AppStateRecord& state);

struct FileAndRate {
  std::optional<std::uint64_t> upload_rate_bps;
  std::optional<std::string> current_file;
  bool upload_rate_unavailable = false;
};
FileAndRate current_file_and_rate(const AppStateRecord& state, bool idle);

// The upload rate of the samples in the window at `now`, in bytes per second.
std::optional<std::uint64_t> upload_rate(const IoSampleWindow& samples, Instant now);

// Drops the samples older than 15 s at `now`.
void prune_io_samples(IoSampleWindow& samples, Instant now);

}  // namespace velquin
