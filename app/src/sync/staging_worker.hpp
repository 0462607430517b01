// The staging worker: places a run's files in the staging folder in metered batches, waits for
// the engine to take them, and gives up with an explanation when nothing leaves for too long or
// the engine is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "sync/staging_entries.hpp"

namespace velquin {

struct StagingPlan {
  std::chrono::nanoseconds poll_interval;
  std::chrono::nanoseconds stall_allowance;
  std::chrono::nanoseconds engine_grace;
  std::uint64_t byte_budget;
  bool exempt_same_volume;
};

// The plan both callers use: {0.5 s, 600 s, 5 s, 10 GiB, true}.
StagingPlan default_staging_plan();

inline constexpr std::uint64_t max_staged_files = 512;
inline constexpr std::uint64_t assumed_drain_rate = 1'048'576;
inline constexpr std::uint64_t longest_drain_ms = 10'800'000;

enum class StagingMode { manual, seeding };

CancelFlag new_cancel_flag();

// Places one entry: a hard link (settled source) or a copy at a temporary name of its own
// ("x.h5.tmp", or "x.h5.1.tmp" and so on while another run writes that one), created exclusively,
// then renamed into place once complete. Never replaces a file already staged under that name: the
// entry then gets the next free name "stem (n).ext". Gives the staged path relative to the staging
// folder, or the failure text.
std::expected<std::filesystem::path, std::string> place_staged_file(const StagingEntry& entry,
                                                                    const std::filesystem::path& staging);

// Durations as the give-up line writes them: "5s", "612.25s", "19.5ms", "3µs", "40ns".
std::string duration_text(std::chrono::nanoseconds d);

// Runs a whole staging run on the calling thread.
void staging_worker(AppStateHandle state, StagingList entries, std::filesystem::path staging,
                    CancelFlag cancel, StagingPlan plan, StagingMode mode);

// Thread bodies of a manual upload and of a seeding run.
void staging_thread_main(AppStateHandle state, StagingList entries, std::filesystem::path staging,
                         CancelFlag cancel, StagingPlan plan);
void staging_thread_main_seed(AppStateHandle state, StagingList entries,
                              std::filesystem::path staging, CancelFlag cancel, StagingPlan plan);

}  // namespace velquin
