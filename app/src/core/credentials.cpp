#include "credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "home.hpp"
#include "records/json_members.hpp"
#include "platform/files.hpp"
#include "records/text.hpp"

namespace velquin {
namespace {

namespace fs = std::filesystem;

// Nine leading blanks on the second and third lines: the header as the program has always written it.
constexpr std::string_view key_file_header =
    "# Velquin Tessara Uploader configuration.\n"
    "         # Written by the app; safe to edit by hand or to deploy by configuration\n"
    "         # management. Keep the file readable only by you.\n";

constexpr std::string_view no_home_text = "cannot locate a home directory";

constexpr std::string_view env_warning = "Using the API key from $VELQUIN_API_KEY. It is not saved anywhere.";

// Serialises every read-modify-write of the key file within the process. Never held together with
// the application state lock.
std::mutex key_store_lock;
// Writes of the key file so far; guarded by key_store_lock.
std::uint64_t key_store_revision = 0;

std::string os_error(int error) { return std::error_code(error, std::system_category()).message(); }

// The stored key of an entry list: the first VELQUIN_API_KEY entry, when its value is not empty.
std::optional<std::string> stored_key(const KeyEntries& entries) {
  for (const auto& [key, value] : entries) {
    if (key == api_key_variable) return value.empty() ? std::nullopt : std::optional(value);
  }
  return std::nullopt;
}

// The largest key file or old plaintext file read; a key and a few entries take a few hundred bytes.
constexpr std::size_t key_file_limit = 1 << 20;

// A whole file as bytes. A FIFO or a device in its place is refused at once rather than waited on
// while the key store lock is held, and a file beyond the bound is not read.
std::expected<std::string, std::error_code> read_whole(const fs::path& path) {
  return platform::read_regular_file(path, key_file_limit);
}

std::string read_error_text(const std::error_code& error) {
  if (error == platform::FileFault::too_large)
    return "the file is larger than " + std::to_string(key_file_limit) + " bytes";
  return error.message();
}

std::string read_failure_warning(std::string_view error) {
  return "The saved API key could not be read: " + std::string(error) +
         ". Fix or remove the key file, or paste the key again.";
}

std::string legacy_kept_warning(const fs::path& legacy_path) {
  return "The API key now lives in the key file, but the old plaintext file " + display_path(legacy_path) +
         " could not be deleted. It will be removed at the next launch.";
}

// The four key fields a resolution leaves in the application state.
struct Resolution {
  std::optional<std::string> key;
  bool persisted = false;
  std::optional<std::string> warning;
  bool resolved = false;
};

// Stores a resolution unless the key was decided while it ran: a resolution that began before the
// user pasted or cleared a key, or before another resolution completed, must not replace that newer
// state with what it read earlier.
void store_resolution(AppState& state, Resolution resolution) {
  auto guard = lock_app_state(state);
  if (guard->api_key_resolved) return;
  guard->api_key = std::move(resolution.key);
  guard->api_key_persisted = resolution.persisted;
  guard->api_key_warning = std::move(resolution.warning);
  guard->api_key_resolved = resolution.resolved;
}

Resolution resolution_of(const std::expected<MigrationOutcome, std::string>& result, KeyStore& store,
                         const fs::path& legacy_path) {
  if (!result) return {.warning = read_failure_warning(result.error())};
  struct Visitor {
    KeyStore& store;
    const fs::path& legacy_path;
    Resolution operator()(const migration::Migrated& m) const { return {m.key, true, std::nullopt, true}; }
    Resolution operator()(const migration::LegacyKept& m) const {
      return {m.key, true, legacy_kept_warning(legacy_path), true};
    }
    Resolution operator()(const migration::Unsaved& m) const { return {m.key, false, unsaved_key_warning(m.error), true}; }
    Resolution operator()(const migration::NothingToMigrate&) const {
      auto loaded = store.key_file_load();
      if (!loaded) return {.warning = read_failure_warning(loaded.error())};
      return {std::move(*loaded), true, std::nullopt, true};
    }
  };
  return std::visit(Visitor{store, legacy_path}, *result);
}

}  // namespace

std::string unsaved_key_warning(std::string_view error) {
  return "The API key could not be saved: " + std::string(error) +
         ". It will be used for this session but you will have to enter it again next time.";
}

// ---- the key file ------------------------------------------------------------------------------

KeyEntries parse_key_file(std::string_view text) {
  KeyEntries entries;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode_whitespace(line);
    if (line.empty() || line.front() == '#') continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    entries.emplace_back(std::string(trim_unicode_whitespace(line.substr(0, equals))),
                         std::string(trim_unicode_whitespace(line.substr(equals + 1))));
  }
  return entries;
}

std::string format_key_file(const KeyEntries& entries) {
  std::string text(key_file_header);
  for (const auto& [key, value] : entries) text.append(key).append("=").append(value).append("\n");
  return text;
}

namespace {

struct ReadFailure {
  std::error_code error;  // none for text that is not UTF-8
  std::string text;
};

std::expected<KeyEntries, ReadFailure> read_entries() {
  const auto dir = app_home_dir();
  if (!dir) return std::unexpected(ReadFailure{{}, std::string(no_home_text)});
  const fs::path path = *dir / "env";
  auto text = read_whole(path);
  if (!text) {
    // Only a missing file means "no key yet". A home tool folder that is a plain file (ENOTDIR) is
    // a fault the user must see, not an empty key file.
    if (text.error() == std::errc::no_such_file_or_directory) return KeyEntries{};
    return std::unexpected(
        ReadFailure{text.error(), display_path(path) + " is unreadable: " + read_error_text(text.error())});
  }
  if (!is_valid_utf8(*text)) {
    return std::unexpected(ReadFailure{{}, display_path(path) + " is unreadable: stream did not contain valid UTF-8"});
  }
  return parse_key_file(*text);
}

// The entries a rewrite starts from. Where the home tool folder is a plain file there is no key
// file to keep: the rewrite goes on and reports the folder it cannot create.
std::expected<KeyEntries, std::string> entries_to_rewrite() {
  auto entries = read_entries();
  if (!entries && entries.error().error == std::errc::not_a_directory) return KeyEntries{};
  if (!entries) return std::unexpected(std::move(entries.error().text));
  return std::move(*entries);
}

// Replaces the key file's first key entry, or appends one. The caller holds key_store_lock.
std::expected<void, std::string> save_locked(std::string_view key) {
  auto entries = entries_to_rewrite();
  if (!entries) return std::unexpected(std::move(entries.error()));
  const auto first = std::ranges::find(*entries, api_key_variable, &KeyEntry::first);
  if (first != entries->end()) {
    first->second = std::string(key);
  } else {
    entries->emplace_back(std::string(api_key_variable), std::string(key));
  }
  ++key_store_revision;
  return write_key_file(*entries);
}

}  // namespace

std::expected<KeyEntries, std::string> read_key_file() {
  auto entries = read_entries();
  if (!entries) return std::unexpected(std::move(entries.error().text));
  return std::move(*entries);
}

std::expected<void, std::string> write_key_file(const KeyEntries& entries) {
  const auto dir = app_home_dir();
  if (!dir) return std::unexpected(std::string(no_home_text));
  // One level only: the home folder itself is never created.
  if (::mkdir(dir->c_str(), 0777) != 0) {
    const int error = errno;
    std::error_code ignored;
    if (error != EEXIST || !fs::is_directory(*dir, ignored)) {
      return std::unexpected("cannot create " + display_path(*dir) + ": " + os_error(error));
    }
  }
  const fs::path tmp = *dir / "env.tmp";
  const fs::path env = *dir / "env";
  auto written = platform::write_owner_only_file(env, tmp, format_key_file(entries));
  if (!written) {
    const bool renaming = written.error().stage == platform::AtomicWriteError::Stage::rename;
    return std::unexpected((renaming ? "cannot replace " + display_path(env) : "cannot write " + display_path(tmp)) +
                           ": " + written.error().error.message());
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> KeyFileStore::key_file_load() {
  std::lock_guard lock(key_store_lock);
  auto entries = read_key_file();
  if (!entries) return std::unexpected(std::move(entries.error()));
  return stored_key(*entries);
}

std::expected<void, std::string> KeyFileStore::key_file_save(std::string_view key) {
  std::lock_guard lock(key_store_lock);
  return save_locked(key);
}

std::expected<void, std::string> KeyFileStore::key_file_clear() {
  std::lock_guard lock(key_store_lock);
  auto entries = entries_to_rewrite();
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::erase_if(*entries, [](const KeyEntry& entry) { return entry.first == api_key_variable; });
  ++key_store_revision;
  return write_key_file(*entries);
}

std::uint64_t KeyFileStore::key_file_revision() {
  std::lock_guard lock(key_store_lock);
  return key_store_revision;
}

std::expected<bool, std::string> KeyFileStore::key_file_save_unless_changed(std::string_view key,
                                                                           std::uint64_t revision) {
  std::lock_guard lock(key_store_lock);
  if (key_store_revision != revision) return false;
  if (auto saved = save_locked(key); !saved) return std::unexpected(std::move(saved.error()));
  return true;
}

// ---- resolution --------------------------------------------------------------------------------

std::expected<MigrationOutcome, std::string> load_or_migrate_key(KeyStore& store, const fs::path& legacy_path) {
  // Read before the load: a save or clear that comes in between makes the migration's save step aside.
  const std::uint64_t seen = store.key_file_revision();
  auto stored = store.key_file_load();
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::error_code error;
  if (*stored) {
    if (!fs::exists(legacy_path, error)) return migration::NothingToMigrate{};
    // The stored key wins; the old file is not even read.
    if (fs::remove(legacy_path, error)) return migration::Migrated{std::move(**stored)};
    return migration::LegacyKept{std::move(**stored)};
  }

  auto legacy = read_whole(legacy_path);
  if (!legacy || !is_valid_utf8(*legacy)) return migration::NothingToMigrate{};
  const std::string key(trim_unicode_whitespace(*legacy));
  if (key.empty()) {
    fs::remove(legacy_path, error);
    return migration::NothingToMigrate{};
  }
  auto saved = store.key_file_save_unless_changed(key, seen);
  if (!saved) return migration::Unsaved{key, std::move(saved.error())};
  if (!*saved) {
    // The user pasted or cleared a key meanwhile: that is the key in force, and the old file must not
    // bring its key back at the next start. The caller reads the key file as it now stands.
    fs::remove(legacy_path, error);
    return migration::NothingToMigrate{};
  }
  auto back = store.key_file_load();
  if (!back) return migration::Unsaved{key, std::move(back.error())};
  if (*back != key) return migration::Unsaved{key, "the key file was written but did not read back"};
  if (fs::remove(legacy_path, error)) return migration::Migrated{key};
  return migration::LegacyKept{key};
}

std::expected<void, McpError> resolve_api_key(AppState& state) {
  KeyFileStore store;
  return resolve_api_key(state, store);
}

std::expected<void, McpError> resolve_api_key(AppState& state, KeyStore& store) {
  if (lock_app_state(state)->api_key_resolved) return {};

  if (const char* value = std::getenv(std::string(api_key_variable).c_str());
      value != nullptr && is_valid_utf8(value)) {
    if (const auto key = trim_unicode_whitespace(value); !key.empty()) {
      store_resolution(state, {std::string(key), false, std::string(env_warning), true});
      return {};
    }
  }

  const auto roaming = resolve_app_roaming_dir();
  if (!roaming) {
    return std::unexpected(
        new_mcp_error(ErrorKind::NOT_FOUND, "Could not resolve this machine's application data directory: " +
                                                roaming.error()));
  }
  const fs::path legacy_path = *roaming / "credentials";
  store_resolution(state, resolution_of(load_or_migrate_key(store, legacy_path), store, legacy_path));
  return {};
}

void read_startup_credential(AppState& state, const SleepFor& sleep) {
  constexpr int attempts = 5;
  for (int n = 1; n <= attempts; ++n) {
    if (auto resolved = resolve_api_key(state); !resolved) {
      std::fprintf(stderr, "startup credential read failed on attempt %d: %s\n", n, resolved.error().message.c_str());
      std::fflush(stderr);
    }
    if (lock_app_state(state)->api_key_resolved) return;
    if (n < attempts) sleep(std::chrono::seconds(6));
  }
  std::fprintf(stderr,
               "startup credential read gave up after %d attempts; the app still works, and the next Validate "
               "will retry\n",
               attempts);
  std::fflush(stderr);
}

void start_credential_read(AppStateHandle state) {
  try {
    std::thread([state = std::move(state)] {
      try {
        read_startup_credential(*state, [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); });
      } catch (const std::exception& e) {
        std::fprintf(stderr, "startup credential read stopped: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "startup credential read stopped\n");
      }
    }).detach();
  } catch (const std::system_error& e) {
    // Without the thread the key commands still resolve the key on first use.
    std::fprintf(stderr, "could not start the startup credential read: %s\n", e.what());
  }
}

// ---- claims ------------------------------------------------------------------------------------

std::optional<Claims> read_claims(std::string_view json) {
  auto members = read_text_members(json, {"facilityCode", "laboratoryCode"});
  if (!members) return std::nullopt;
  return Claims{std::move((*members)[0]), std::move((*members)[1])};
}

}  // namespace velquin
