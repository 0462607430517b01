// The staging worker: places a run's files in the staging folder in metered batches, waits for
// the engine to take them, and gives up with an explanation when nothing leaves for too long or
// the engine is gone.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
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

// A file placed in staging: its name there, relative to the staging folder, and the identity of
// the file it was given, with the moment right after it got that name.
struct PlacedFile {
  std::filesystem::path name;
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec placed_at{};
};

// Places entries in one staging folder, one after another. A settled regular file is hard-linked
// straight at its name (a link never replaces a name); anything else is copied into a temporary
// name of its own ("x.h5.tmp", or "x.h5.1.tmp" and so on while another run writes that one;
// shortened where the name would pass the system's limit of a name), created exclusively, then
// renamed into place once complete without replacing anything. A name already taken gives the
// next free name "stem (n).ext". Folders are reached through descriptors, so that neither the
// source's path nor the staged one is bound by the system's limit of a path; the last ones used
// are kept open for the next entry. A source that is not a regular file when it is placed (a FIFO
// or a device put in its place) is refused, and never read.
class StagingPlacer {
 public:
  explicit StagingPlacer(std::filesystem::path staging);
  ~StagingPlacer();
  StagingPlacer(const StagingPlacer&) = delete;
  StagingPlacer& operator=(const StagingPlacer&) = delete;

  // The placed file, or the failure text.
  std::expected<PlacedFile, std::string> place(const StagingEntry& entry);
  // Removes a file placed earlier when its name still holds that very file, unchanged since: the
  // engine may have taken it and another run placed a file of the same name since. True when it
  // was removed.
  bool remove_if_unchanged(const PlacedFile& file);

 private:
  int staging_folder(const std::string& relative, bool create);
  int source_folder(const std::string& path);
  void forget_staging_folder();

  std::filesystem::path staging_;
  int staging_fd_ = -1;
  std::string staged_key_;
  int staged_fd_ = -1;
  std::string source_key_;
  int source_fd_ = -1;
  std::vector<dev_t> unlinkable_;  // source volumes that links to staging were refused from
  std::vector<std::pair<dev_t, int>> copy_ways_;  // source volumes and how their bytes reach staging
};

// Places one entry with a placer of its own. Gives the staged path relative to the staging folder,
// or the failure text.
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
