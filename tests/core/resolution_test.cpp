// Finding the key: the environment, the key file, the old plaintext file, the start-up read.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/api.hpp"
#include "core/credentials.hpp"
#include "tests/core/key_fixture.hpp"
#include "tests/support/unsafe_files.hpp"

namespace velquin::testing {
namespace {

// Held compares the warning in full, so this has to match the program's text to the last
// character.
const std::string env_warning = "Using the API key from $VELQUIN_API_KEY. It is not saved anywhere.";

// A copy of the key's four fields in the state, so that one comparison pins them together: a case
// that gets the right key but the wrong persisted flag or warning still fails.
struct Held {
  std::optional<std::string> key;
  bool persisted;
  std::optional<std::string> warning;
  bool resolved;
  bool operator==(const Held&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Held& h) {
  return out << "{key=" << h.key.value_or("<none>") << " persisted=" << h.persisted
             << " warning=" << h.warning.value_or("<none>") << " resolved=" << h.resolved << "}";
}

// The guard lives until the copy is made, so the four values belong to one moment. Two calls give
// two separate snapshots.
Held held(AppState& state) {
  auto guard = lock_app_state(state);
  return {guard->api_key, guard->api_key_persisted, guard->api_key_warning, guard->api_key_resolved};
}

using Resolution = KeyHome;

// Each row starts from an emptied tool folder and a new state, lays out its sources, resolves once
// and checks memory and disk. In the first row all three sources hold a key: the environment's is
// used, trimmed from "  env-key-1234  " to "env-key-1234", and both files stay as they were.
TEST_F(Resolution, EnvironmentThenKeyFileThenLegacyFile) {
  struct Case {
    std::string name;
    std::optional<std::string> env;
    std::optional<std::string> key_file;  // text of env
    std::optional<std::string> legacy;    // text of credentials
    // Runs after the row's files are written, so it can put a folder or a plain file where the
    // program expects the other kind.
    std::function<void(Resolution&)> arrange;
    // A function rather than a value, because some warnings quote paths inside this test's private
    // home, which are known only once the fixture exists.
    std::function<Held(Resolution&)> want;
    // Tested with fs::exists, so a folder standing at that path counts as remaining, and false
    // also fits rows that had no old file to begin with.
    bool legacy_remains;
    std::optional<std::string> key_file_after;  // the key file's key afterwards, when it must be checked
  };
  const std::vector<Case> cases = {
      {"environment wins and touches nothing", "  env-key-1234  ", "VELQUIN_API_KEY=file-key\n", "legacy-key", {},
       [](auto&) { return Held{"env-key-1234", false, env_warning, true}; }, true, "file-key"},
      {"blank environment is passed over", " \t ", "VELQUIN_API_KEY=file-key\n", std::nullopt, {},
       [](auto&) { return Held{"file-key", true, std::nullopt, true}; }, false, "file-key"},
      {"stored key wins, legacy deleted unread", std::nullopt, "VELQUIN_API_KEY=file-key\n", "legacy-key", {},
       [](auto&) { return Held{"file-key", true, std::nullopt, true}; }, false, "file-key"},
      {"legacy key migrated", std::nullopt, std::nullopt, " legacy-key \n", {},
       [](auto&) { return Held{"legacy-key", true, std::nullopt, true}; }, false, "legacy-key"},
      {"blank legacy file deleted, no key", std::nullopt, "OTHER=1\n", " \n ", {},
       [](auto&) { return Held{std::nullopt, true, std::nullopt, true}; }, false, std::nullopt},
      {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt, {},
       [](auto&) { return Held{std::nullopt, true, std::nullopt, true}; }, false, std::nullopt},
      {"legacy key that cannot be saved is held unsaved", std::nullopt, std::nullopt, "legacy-key",
       [](Resolution& t) { fs::create_directories(t.tool_dir() / "env.tmp" / "x"); },
       [](Resolution& t) {
         // The non-empty folder at env.tmp makes the write fail. The old file is then the one
         // lasting copy of the key, so it has to stay, while the key itself is used from memory
         // with persisted false. Resolved is true because there is nothing left to look for.
         return Held{"legacy-key", false,
                     "The API key could not be saved: cannot write " + (t.tool_dir() / "env.tmp").string() +
                         ": Is a directory. It will be used for this session but you will have to enter it again "
                         "next time.",
                     true};
       },
       true, std::nullopt},
      {"legacy file that cannot be deleted is kept", std::nullopt, "VELQUIN_API_KEY=file-key\n", std::nullopt,
       [](Resolution& t) { fs::create_directories(t.legacy_file() / "x"); },
       [](Resolution& t) {
         // A non-empty folder stands in for an old file that resists deletion. The key came from
         // the key file, so persisted stays true and the leftover earns no more than a warning.
         return Held{"file-key", true,
                     "The API key now lives in the key file, but the old plaintext file " + t.legacy_file().string() +
                         " could not be deleted. It will be removed at the next launch.",
                     true};
       },
       true, "file-key"},
      {"unreadable key file: no key, retried later", std::nullopt, std::nullopt, "legacy-key",
       [](Resolution& t) { fs::create_directories(t.key_file()); },
       [](Resolution& t) {
         // A folder at the key file's path cannot be read, which is not the same as holding no
         // key. The old file's key is therefore neither used nor deleted, and resolved stays false
         // so that a later call looks again.
         return Held{std::nullopt, false,
                     "The saved API key could not be read: " + t.key_file().string() +
                         " is unreadable: Is a directory. Fix or remove the key file, or paste the key again.",
                     false};
       },
       true, std::nullopt},
      {"home tool folder that is a plain file: no key, retried later", std::nullopt, std::nullopt, std::nullopt,
       [](Resolution& t) { write_text(t.tool_dir(), "not a folder"); },
       [](Resolution& t) {
         // Here the parent of the key file is a plain file. That must count as a failed read, not
         // as an absent key: compare "nothing anywhere", which ends with resolved true and no
         // warning.
         return Held{std::nullopt, false,
                     "The saved API key could not be read: " + t.key_file().string() +
                         " is unreadable: Not a directory. Fix or remove the key file, or paste the key again.",
                     false};
       },
       false, std::nullopt},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The error code overloads keep a path that is not there, or cannot be removed, from throwing
    // out of the loop.
    std::error_code ignored;
    fs::remove_all(tool_dir(), ignored);
    fs::remove_all(legacy_file(), ignored);
    // A state that has already resolved would answer without reading anything, so a row cannot
    // reuse the one before.
    state = new_app_state();
    c.env ? setenv("VELQUIN_API_KEY", c.env->c_str(), 1) : unsetenv("VELQUIN_API_KEY");
    if (c.key_file) write_key_file_text(*c.key_file);
    if (c.legacy) write_legacy(*c.legacy);
    if (c.arrange) c.arrange(*this);

    // Success here means that the resolution ran, not that it found a key. The rows with an
    // unreadable key file pass this line too and report their trouble through the warning.
    ASSERT_TRUE(resolve_api_key(*state).has_value());
    EXPECT_EQ(held(*state), c.want(*this));
    EXPECT_EQ(fs::exists(legacy_file()), c.legacy_remains);
    // An unset key_file_after means the key file is not looked at, not that it must be empty. The
    // rows whose key file cannot be read rely on this, since value() would throw there.
    if (c.key_file_after) {
      EXPECT_EQ(KeyFileStore().key_file_load().value(), c.key_file_after);
    }
  }
  // The environment belongs to the whole process, so the variable must not reach the tests that
  // run after this one.
  unsetenv("VELQUIN_API_KEY");
}

// Both sources change between the two calls, and the environment would win over the key file if it
// were read again. Still seeing "first" shows that the second call consulted neither.
TEST_F(Resolution, OnceCompletedLaterChangesAreNotSeen) {
  write_key_file_text("VELQUIN_API_KEY=first\n");
  ASSERT_TRUE(resolve_api_key(*state));
  write_key_file_text("VELQUIN_API_KEY=second\n");
  setenv("VELQUIN_API_KEY", "from-env", 1);
  ASSERT_TRUE(resolve_api_key(*state));
  unsetenv("VELQUIN_API_KEY");
  EXPECT_EQ(held(*state).key, "first");
}

// Unlike an unreadable key file, this comes back as an error and leaves no warning in the state.
// Resolved stays false, so a later call can try again.
TEST_F(Resolution, UnresolvableRoamingFolderFailsAndChangesNothing) {
  setenv("HOME", "relative-home", 1);
  // A value left in XDG_CONFIG_HOME could supply the folder without HOME, and the relative path
  // would then go unnoticed.
  unsetenv("XDG_CONFIG_HOME");
  const auto result = resolve_api_key(*state);
  ASSERT_FALSE(result);
  // The whole JSON text is compared, which pins the kind, the retryable flag and the escaped
  // quotes as well as the message.
  EXPECT_EQ(mcp_error_json(result.error()).dump(),
            R"({"kind":"NOT_FOUND","retryable":false,"message":"Could not resolve this machine's application data )"
            R"(directory: the home folder \"relative-home\" is not an absolute path"})");
  EXPECT_EQ(held(*state), (Held{std::nullopt, false, std::nullopt, false}));
}

// A key store that answers from a script, to reach the outcomes a real file rarely gives.
struct ScriptedStore : KeyStore {
  // Answers for successive loads, the last of which repeats: {none, "lk"} gives none once and "lk"
  // from then on. At least one is needed, since front() on an empty vector is undefined.
  std::vector<std::expected<std::optional<std::string>, std::string>> loads;
  // Left alone, this is a success.
  std::expected<void, std::string> save_result;
  // Keys handed to key_file_save, in order, including those whose save was scripted to fail.
  std::vector<std::string> saved;
  std::function<void()> during_load;

  std::expected<std::optional<std::string>, std::string> key_file_load() override {
    // Runs once, between the resolution's start and its store.
    if (auto hook = std::exchange(during_load, nullptr)) hook();
    // A copy, because the erase below would destroy the element that a reference pointed to.
    auto next = loads.front();
    if (loads.size() > 1) loads.erase(loads.begin());
    return next;
  }
  std::expected<void, std::string> key_file_save(std::string_view key) override {
    saved.emplace_back(key);
    return save_result;
  }
  std::expected<void, std::string> key_file_clear() override { return {}; }
  // A fixed number that key_file_save_unless_changed expects back, which proves that the caller
  // passes on the revision it was given.
  std::uint64_t key_file_revision() override { return 7; }
  // Three answers: false when somebody else wrote first and nothing was saved, an error when the
  // save failed, true when the key was written. Going through key_file_save keeps the record in
  // saved complete.
  std::expected<bool, std::string> key_file_save_unless_changed(std::string_view key, std::uint64_t revision) override {
    EXPECT_EQ(revision, 7u);
    if (written_meanwhile) return false;
    if (auto r = key_file_save(key); !r) return std::unexpected(r.error());
    return true;
  }
  bool written_meanwhile = false;
};

// The key file itself, with a hook that runs just before the first write of the store, where a
// migration has read the store and the old file but written nothing yet.
struct HookedKeyFile : KeyStore {
  KeyFileStore file;
  std::function<void()> before_write;

  // The hook is taken out before it runs, so it fires at the first write and not again, even if it
  // should lead back here.
  void hook() {
    if (auto h = std::exchange(before_write, nullptr)) h();
  }
  std::expected<std::optional<std::string>, std::string> key_file_load() override { return file.key_file_load(); }
  std::expected<void, std::string> key_file_save(std::string_view key) override {
    hook();
    return file.key_file_save(key);
  }
  std::expected<void, std::string> key_file_clear() override {
    hook();
    return file.key_file_clear();
  }
  // Passed on without the hook. The revision has to be the one from before the user's change, or
  // the save below would have nothing to notice.
  std::uint64_t key_file_revision() override { return file.key_file_revision(); }
  // By now the caller has its revision in hand. The hook changes the real file behind it, and the
  // real store then decides whether the save may go ahead.
  std::expected<bool, std::string> key_file_save_unless_changed(std::string_view key, std::uint64_t revision) override {
    hook();
    return file.key_file_save_unless_changed(key, revision);
  }
};

// Walks one migration through its failure points: first load, save, read back, comparison. The old
// file may go only once the same key has been read back, so every Unsaved row keeps it and still
// hands over "lk" for use in this session.
TEST_F(Resolution, MigrationOutcomes) {
  using namespace migration;
  using Load = std::expected<std::optional<std::string>, std::string>;
  struct Case {
    std::string name;
    // The first entry answers the look for a stored key, the second the read back after saving.
    // Rows that stop earlier need just one.
    std::vector<Load> loads;
    std::expected<void, std::string> save;
    std::expected<MigrationOutcome, std::string> want;
    bool legacy_remains;
  };
  const std::vector<Case> cases = {
      {"first read fails", {std::unexpected("boom")}, {}, std::unexpected("boom"), true},
      {"migrated", {Load(std::nullopt), Load("lk")}, {}, Migrated{"lk"}, false},
      {"save fails", {Load(std::nullopt)}, std::unexpected("disk full"), Unsaved{"lk", "disk full"}, true},
      {"read back fails", {Load(std::nullopt), std::unexpected("gone")}, {}, Unsaved{"lk", "gone"}, true},
      {"nothing reads back", {Load(std::nullopt), Load(std::nullopt)}, {},
       Unsaved{"lk", "the key file was written but did not read back"}, true},
      {"another key reads back", {Load(std::nullopt), Load("other")}, {},
       Unsaved{"lk", "the key file was written but did not read back"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for each row because a successful migration deletes it. The tab and line ending
    // must be trimmed, or the key would not equal the "lk" that reads back.
    write_legacy("\tlk\r\n");
    ScriptedStore store;
    store.loads = c.loads;
    store.save_result = c.save;
    EXPECT_EQ(load_or_migrate_key(store, legacy_file()), c.want);
    EXPECT_EQ(fs::exists(legacy_file()), c.legacy_remains);
  }
  // A key saved or cleared after the migration looked: it writes nothing and the old file goes.
  write_legacy("lk");
  ScriptedStore lost;
  lost.loads = {Load(std::nullopt)};
  // Makes the conditional save answer false. That is no failure: the newer decision stands, so the
  // outcome carries no key to use.
  lost.written_meanwhile = true;
  EXPECT_EQ(load_or_migrate_key(lost, legacy_file()), MigrationOutcome(NothingToMigrate{}));
  EXPECT_TRUE(lost.saved.empty());
  EXPECT_FALSE(fs::exists(legacy_file()));
  // A legacy file that cannot be read as text is left for what it is.
  fs::remove(legacy_file());
  // The bytes 0xFF and 0xFE cannot occur in UTF-8, so this content is not text and must not be
  // saved as a key.
  write_legacy("\xff\xfe");
  ScriptedStore store;
  store.loads = {Load(std::nullopt)};
  EXPECT_EQ(load_or_migrate_key(store, legacy_file()), MigrationOutcome(NothingToMigrate{}));
  EXPECT_TRUE(store.saved.empty());
}

// Whatever stands in the old plaintext file's place is no key to migrate, found at once: the
// start-up read never waits on a FIFO or reads a device without end, and nothing is saved or removed.
TEST_F(Resolution, AnOldFileThatIsNoRegularFileOfBoundedSizeIsNothingToMigrate) {
  using Load = std::expected<std::optional<std::string>, std::string>;
  for (const auto& c : test_support::unsafe_files()) {
    SCOPED_TRACE(c.name);
    // Clears whatever kind of entry the previous round planted; remove_all does not mind a path
    // that is not there.
    fs::remove_all(legacy_file());
    fs::create_directories(legacy_file().parent_path());
    test_support::plant_unsafe_file(legacy_file(), c.kind);
    ScriptedStore store;
    store.loads = {Load(std::nullopt)};
    EXPECT_EQ(load_or_migrate_key(store, legacy_file()), MigrationOutcome(migration::NothingToMigrate{}));
    EXPECT_TRUE(store.saved.empty());
    // symlink_status looks at the entry itself, so a link counts as still present even if its
    // target is missing.
    EXPECT_TRUE(fs::exists(fs::symlink_status(legacy_file())));
  }
}

// A resolution that began before the user pasted or cleared a key must not bring back what it read.
TEST_F(Resolution, NeverReplacesAKeyPastedOrClearedWhileItRan) {
  for (const bool paste : {true, false}) {
    SCOPED_TRACE(paste ? "pasted" : "cleared");
    state = new_app_state();
    ScriptedStore store;
    // The load still returns this key after the hook has run, just as a slow read would deliver an
    // outdated value.
    store.loads = {std::optional<std::string>("stale-key")};
    store.during_load = [&] {
      // The casts give both arms the type void, which the conditional operator needs when their
      // results differ.
      paste ? (void)set_api_key(*state, "pasted-key") : (void)clear_api_key(*state);
    };
    ASSERT_TRUE(resolve_api_key(*state, store));
    EXPECT_EQ(held(*state).key, paste ? std::optional<std::string>("pasted-key") : std::nullopt);
    // The resolution counts as finished although its own result was dropped, so no later call goes
    // looking for the stale key.
    EXPECT_TRUE(held(*state).resolved);
  }
}

// A migration of the old plaintext file that began before the user pasted or cleared a key: the
// key file keeps what the user did, memory agrees with it, and the old key comes back neither now
// nor at the next start.
TEST_F(Resolution, AMigrationNeverWritesOverAKeyPastedOrClearedWhileItRan) {
  for (const bool paste : {true, false}) {
    SCOPED_TRACE(paste ? "pasted" : "cleared");
    std::error_code ignored;
    // The key pasted in the first round is still in the key file. Left there it would win at once
    // and the second round would have nothing to migrate.
    fs::remove_all(tool_dir(), ignored);
    write_legacy("old-key\n");
    state = new_app_state();
    HookedKeyFile store;
    store.before_write = [&] {
      paste ? (void)set_api_key(*state, "pasted-key") : (void)clear_api_key(*state);
    };
    ASSERT_TRUE(resolve_api_key(*state, store));
    const std::optional<std::string> in_force = paste ? std::optional<std::string>("pasted-key") : std::nullopt;
    // Read through a separate store, so this shows what is on disk and not what the hooked one or
    // the state remembers.
    EXPECT_EQ(KeyFileStore().key_file_load().value(), in_force);
    EXPECT_EQ(held(*state).key, in_force);
    // For a cleared key this is essential: with no key in the key file, an old file left behind
    // would be migrated at the next start.
    EXPECT_FALSE(fs::exists(legacy_file()));

    // The next start reads the key file alone.
    state = new_app_state();
    ASSERT_TRUE(resolve_api_key(*state));
    EXPECT_EQ(held(*state).key, in_force);
  }
}

// An attempt counts as failed if the resolution returns an error or leaves resolved false. Five
// attempts have four pauses between them, hence sleeps of 4 in the rows that give up.
TEST_F(Resolution, StartupReadRetriesOnlyWhileTheKeyCannotBeRead) {
  struct Case {
    std::string name;
    std::function<void(Resolution&)> arrange;
    std::function<void(Resolution&, int)> on_sleep;  // called with the number of the sleep
    int sleeps;
    std::function<std::string(Resolution&)> stderr_text;
    bool resolved;
  };
  const std::string gave_up =
      "startup credential read gave up after 5 attempts; the app still works, and the next Validate will retry\n";
  const std::vector<Case> cases = {
      {"nothing to read ends at once", {}, {}, 0, [](auto&) { return std::string(); }, true},
      {"unreadable key file: five attempts", [](Resolution& t) { fs::create_directories(t.key_file()); }, {}, 4,
       [&](auto&) { return gave_up; }, false},
      {"unresolvable roaming folder: five failed attempts",
       [](Resolution&) {
         setenv("HOME", "relative-home", 1);
         unsetenv("XDG_CONFIG_HOME");
       },
       {}, 4,
       [&](auto&) {
         std::string text;
         // A resolution that returns an error is reported at each attempt. An unreadable key file
         // is not, as the row above shows: there the give-up line stands alone.
         for (int n = 1; n <= 5; ++n) {
           text += "startup credential read failed on attempt " + std::to_string(n) +
                   ": Could not resolve this machine's application data directory: the home folder "
                   "\"relative-home\" is not an absolute path\n";
         }
         return text + gave_up;
       },
       false},
      {"key file mended during the second pause", [](Resolution& t) { fs::create_directories(t.key_file()); },
       [](Resolution& t, int n) {
         // Attempts one and two fail, the file is mended in the pause after the second, and the
         // third succeeds. That makes two sleeps and nothing on standard error.
         if (n == 2) {
           fs::remove(t.key_file());
           t.write_key_file_text("VELQUIN_API_KEY=late-key\n");
         }
       },
       2, [](auto&) { return std::string(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Run by hand between rows to get a new state and the private home back in force, since one
    // row points HOME at a relative path.
    TearDown();
    SetUp();
    if (c.arrange) c.arrange(*this);
    int sleeps = 0;
    ::testing::internal::CaptureStderr();
    // The injected sleep returns at once, so the 24 seconds of pauses in a row that gives up cost
    // no time, yet their length is still checked.
    read_startup_credential(*state, [&](std::chrono::seconds pause) {
      EXPECT_EQ(pause, std::chrono::seconds(6));
      ++sleeps;
      if (c.on_sleep) c.on_sleep(*this, sleeps);
    });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text(*this));
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(held(*state).resolved, c.resolved);
  }
}

}  // namespace
}  // namespace velquin::testing
