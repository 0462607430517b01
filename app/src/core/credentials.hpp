// The laboratory API key: the key file `env` in the home tool folder, the key store over it, finding
// the key once per run (environment, key file, migration of the old plaintext file), the start-up
// read, and the claims a key carries.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "records/error.hpp"
#include "state.hpp"

namespace velquin {

// The environment variable that overrides the key file, and the key file entry that holds the key.
inline constexpr std::string_view api_key_variable = "VELQUIN_API_KEY";

// ---- the key file ------------------------------------------------------------------------------

// KEY=value entries in file order; keys need not be unique.
using KeyEntry = std::pair<std::string, std::string>;
using KeyEntries = std::vector<KeyEntry>;

// The key file's text as read leniently: lines split at LF (a CR before it dropped), trimmed;
// blank lines, "#" comments and lines without "=" skipped; key and value split at the first "=".
// The text must already be known to be UTF-8.
KeyEntries parse_key_file(std::string_view text);

// The three header lines, then one "key=value" line per entry.
std::string format_key_file(const KeyEntries& entries);

// The entries of the key file; a missing file gives none. Errors are texts for the user.
std::expected<KeyEntries, std::string> read_key_file();

// Replaces the key file whole: a fresh owner-only `env.tmp` (a stale one, or a link of that name,
// is removed unfollowed), written, flushed and renamed over `env`.
std::expected<void, std::string> write_key_file(const KeyEntries& entries);

// Where the program keeps the key between runs. Each operation is one read-modify-write, and the
// writes are ordered: one writer at a time.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The first VELQUIN_API_KEY entry's value; none when absent or empty.
  virtual std::expected<std::optional<std::string>, std::string> key_file_load() = 0;
  // Replaces the first VELQUIN_API_KEY entry's value, or appends one. The key is stored as given.
  virtual std::expected<void, std::string> key_file_save(std::string_view key) = 0;
  // Removes every VELQUIN_API_KEY entry; writes the file also when there was none.
  virtual std::expected<void, std::string> key_file_clear() = 0;
  // Moves on with every write of the store; read before a load, it tells a later conditional save
  // whether anything was written since.
  virtual std::uint64_t key_file_revision() = 0;
  // key_file_save, but only while nothing was written since `revision`: false, with nothing
  // written, when a newer save or clear came first.
  virtual std::expected<bool, std::string> key_file_save_unless_changed(std::string_view key,
                                                                       std::uint64_t revision) = 0;
};

// The key file behind the process-wide key store lock.
class KeyFileStore final : public KeyStore {
 public:
  std::expected<std::optional<std::string>, std::string> key_file_load() override;
  std::expected<void, std::string> key_file_save(std::string_view key) override;
  std::expected<void, std::string> key_file_clear() override;
  std::uint64_t key_file_revision() override;
  std::expected<bool, std::string> key_file_save_unless_changed(std::string_view key, std::uint64_t revision) override;
};

// The warning for a key held for this run only because the key store could not keep it.
std::string unsaved_key_warning(std::string_view error);

// ---- resolution --------------------------------------------------------------------------------

namespace migration {
struct NothingToMigrate {
  bool operator==(const NothingToMigrate&) const = default;
};
struct Migrated {
  std::string key;
  bool operator==(const Migrated&) const = default;
};
struct LegacyKept {
  std::string key;
  bool operator==(const LegacyKept&) const = default;
};
struct Unsaved {
  std::string key;
  std::string error;
  bool operator==(const Unsaved&) const = default;
};
}  // namespace migration

using MigrationOutcome =
    std::variant<migration::NothingToMigrate, migration::Migrated, migration::LegacyKept, migration::Unsaved>;

// Moves the key of the old plaintext file at `legacy_path` into the store, only while the store holds
// no key; a stored key always wins and the old file is then deleted unread. A key saved or cleared
// while the migration runs wins too: the migration then writes nothing and deletes the old file.
// The error is the store's first read failing.
std::expected<MigrationOutcome, std::string> load_or_migrate_key(KeyStore& store,
                                                                 const std::filesystem::path& legacy_path);

// Finds the key once per run and keeps it, with where it came from, in the application state. Does
// nothing once a resolution has completed, or once the user set or cleared the key.
std::expected<void, McpError> resolve_api_key(AppState& state);
// The same with another key store in place of the key file.
std::expected<void, McpError> resolve_api_key(AppState& state, KeyStore& store);

// The start-up credential read: up to five resolutions six seconds apart, ending as soon as one has
// completed. `sleep` waits between attempts (tests pass one that does not).
using SleepFor = std::function<void(std::chrono::seconds)>;
void read_startup_credential(AppState& state, const SleepFor& sleep);

// Starts the start-up credential read on a thread of its own (called once by the setup step). Never
// throws: a thread that cannot be started is reported on standard error.
void start_credential_read(AppStateHandle state);

// ---- claims ------------------------------------------------------------------------------------

// The claims a laboratory key carries in its middle part.
struct Claims {
  std::optional<std::string> facility_code;    // facilityCode
  std::optional<std::string> laboratory_code;  // laboratoryCode

  bool operator==(const Claims&) const = default;
};

// Reads a JSON object: a missing member or null is absent; a member that is not a string, or one
// given twice, makes the claims unreadable (none). Other members are skipped.
std::optional<Claims> read_claims(std::string_view json);

}  // namespace velquin
