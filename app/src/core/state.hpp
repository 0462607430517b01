// The desktop program's shared application state: one record behind one mutex, reached through a
// shared handle that the framework hands to commands, hooks and threads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/process.hpp"
#include "records/types.hpp"

namespace velquin {

// A record behind a mutex that recovers from a holder that threw. C++ mutexes do not poison, so the
// guard marks the mutex when it is destroyed during stack unwinding; the next locker clears the mark,
// prints its site's one recovery line and carries on with the record as the holder left it.
template <class Record>
class RecoveringMutex {
 public:
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;

    ~Guard() {
      if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
        owner_->poisoned_ = true;
    }

    Record& operator*() const { return owner_->record_; }
    Record* operator->() const { return &owner_->record_; }

   private:
    friend class RecoveringMutex;
    explicit Guard(RecoveringMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}

    RecoveringMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  RecoveringMutex() = default;
  RecoveringMutex(const RecoveringMutex&) = delete;
  RecoveringMutex& operator=(const RecoveringMutex&) = delete;

  // Blocks until the mutex is free. `recovery_line` goes to standard error, once, when an earlier
  // holder left the mutex marked.
  Guard lock(std::string_view recovery_line) {
    Guard guard(*this);
    if (poisoned_) {
      poisoned_ = false;
      std::fprintf(stderr, "%.*s\n", static_cast<int>(recovery_line.size()), recovery_line.data());
      std::fflush(stderr);
    }
    return guard;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  Record record_;
};

// The fields of the application state with their initial values. Instants are monotonic readings.
struct AppStateRecord {
  IoBaseline io_baseline;
  std::optional<platform::ChildProcess> engine_child;
  IoSampleWindow io_samples;
  std::optional<std::string> license_path;
  std::optional<SessionDirs> session_dirs;
  std::optional<std::filesystem::path> engine_binary;
  std::optional<std::string> api_key;
  std::optional<std::string> api_key_warning;
  std::optional<std::filesystem::path> engine_config_path;
  std::optional<std::filesystem::path> engine_raw_dir;
  std::optional<std::string> last_logged_error;
  std::optional<std::string> seed_folder;
  std::optional<std::string> staging_error;
  std::optional<Instant> engine_spawned_at;
  std::optional<StagingListing> staging_listing;
  std::optional<Instant> last_io_sample_at;
  std::uint64_t stdout_offset = 0;
  std::uint64_t stderr_offset = 0;
  std::uint64_t seed_total = 0;
  std::uint64_t seed_staged = 0;
  std::optional<CancelFlag> staging_cancel;
  std::uint64_t manual_pending = 0;
  std::uint64_t files_total = 0;
  std::uint64_t files_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t bytes_done = 0;
  bool api_key_persisted = false;
  bool api_key_resolved = false;
  bool handshake_done = false;
  bool auto_sync_running = false;
  bool is_seeding = false;
  bool seed_staging_finished = false;
  bool upload_rate_unavailable = false;
  EngineGate engine_gate = EngineGate::Idle;
};

// The managed value: one per program, registered with the framework as a shared handle.
class AppState : public RecoveringMutex<AppStateRecord> {};
using AppStateHandle = std::shared_ptr<AppState>;
using AppStateGuard = AppState::Guard;

inline constexpr std::string_view app_state_recovery_line =
    "state mutex was poisoned by an earlier panic; recovering rather than failing every command for the "
    "rest of the session";

AppStateHandle new_app_state();

// Every site that takes the application lock goes through here, so the recovery line is the same.
AppStateGuard lock_app_state(AppState& state);

// Eight U+2022 bullets, then the key's last four characters when it has more than eight.
std::string mask_api_key(std::string_view key);

// The application data folder (XDG data folder joined with the application identifier) and the
// roaming folder (XDG config folder joined with it). Failure texts complete "...: {e}".
std::expected<std::filesystem::path, std::string> resolve_app_data_dir();
std::expected<std::filesystem::path, std::string> resolve_app_roaming_dir();

}  // namespace velquin
