// The key and licence path commands, as the front end calls them through the dispatcher.
#include <optional>
#include <string>
#include <vector>

#include "core/credentials.hpp"
#include "commands/dispatcher.hpp"
#include "mcp/state/state.hpp"
#include "tests/core/key_fixture.hpp"

namespace velquin::testing {
namespace {

const std::string bullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

class KeyCommands : public KeyHome {
 protected:
  struct Answer {
    bool resolved = false;
    fw::Json value;
  };

  // Blocking bodies run at once on the calling thread.
  Answer call(const std::string& name, const std::string& args = "{}") {
    Dispatcher dispatcher(register_all_commands());
    const CommandRunner inline_runner{[](std::function<void()> fn) { fn(); }, [](boost::asio::awaitable<void>) {}};
    Answer answer;
    fw::CommandCall call{name, fw::Json::parse(args), {},
                         fw::Responder([&](bool ok, fw::Json value) { answer = {ok, std::move(value)}; })};
    EXPECT_TRUE(dispatcher.dispatch(nullptr, state, new_mcp_state(), call, inline_runner));
    return answer;
  }

  std::string status(bool has_key, std::optional<std::string> hint, bool persisted,
                     std::optional<std::string> warning) {
    return fw::Json{{"has_key", has_key},
                    {"hint", hint ? fw::Json(*hint) : fw::Json()},
                    {"persisted", persisted},
                    {"warning", warning ? fw::Json(*warning) : fw::Json()}}
        .dump();
  }
};

TEST_F(KeyCommands, SetApiKeyStoresTheTrimmedKeyAndShowsItMasked) {
  struct Case {
    std::string pasted;
    std::string stored;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {"  abcdefgh-1234 \n", "abcdefgh-1234", bullets + "1234"},
      {"abcdefgh", "abcdefgh", bullets},
      {"abcdefghi", "abcdefghi", bullets + "fghi"},
      {"abcdefgh-\u00e9\u00e8\u00ea\u00eb", "abcdefgh-\u00e9\u00e8\u00ea\u00eb", bullets + "\u00e9\u00e8\u00ea\u00eb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const auto answer = call("set_api_key", fw::Json{{"key", c.pasted}}.dump());
    EXPECT_TRUE(answer.resolved);
    EXPECT_EQ(answer.value.dump(), status(true, c.hint, true, std::nullopt));
    EXPECT_EQ(KeyFileStore().key_file_load().value(), c.stored);
    EXPECT_EQ(lock_app_state(*state)->api_key, c.stored);
  }
}

TEST_F(KeyCommands, BlankKeyIsRefusedAndTheHeldKeyStays) {
  call("set_api_key", R"({"key":"held-key-5678"})");
  for (const std::string blank : {"", "  \t\n"}) {
    const auto answer = call("set_api_key", fw::Json{{"key", blank}}.dump());
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.value, fw::Json::parse(R"({"kind":"NO_API_KEY","retryable":false,"message":"API key is empty.",
                                                "hint":"Paste the key from the Velquin quaydeck."})"));
  }
  EXPECT_EQ(lock_app_state(*state)->api_key, "held-key-5678");
}

// Stored, such a key would read back as another key (the file holds one entry per line) and could
// not be sent in a header: nothing is stored, and the key held before stays.
TEST_F(KeyCommands, KeyWithAControlCharacterIsRefusedAndNothingIsStored) {
  call("set_api_key", R"({"key":"held-key-5678"})");
  const std::string file_before = read_text(key_file());
  const auto refusal = fw::Json::parse(R"({"kind":"KEY_REJECTED","retryable":false,
      "message":"That API key contains characters it cannot contain.","hint":"Re-copy the key from the Velquin quaydeck."})");
  for (const std::string& key : {std::string("abc\ndef"), std::string("abc\rdef"), std::string("ab\tcd"),
                                std::string("ab\x7f" "cd"), std::string("ab\u0085cd"), std::string("ab\0cd", 5),
                                std::string("\x1b[2Jkey")}) {
    SCOPED_TRACE(fw::Json(key).dump());
    const auto answer = call("set_api_key", fw::Json{{"key", key}}.dump());
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.value, refusal);
    EXPECT_EQ(read_text(key_file()), file_before);
    EXPECT_EQ(lock_app_state(*state)->api_key, "held-key-5678");
  }
  // Characters beyond the controls are a key's own.
  EXPECT_TRUE(call("set_api_key", R"({"key":"key-\u00a0\u2028-\u00e9"})").resolved);
}

TEST_F(KeyCommands, KeyFileFailuresWarnButDoNotReject) {
  fs::create_directories(tool_dir() / "env.tmp" / "x");  // no rewrite can succeed
  const std::string error = "cannot write " + (tool_dir() / "env.tmp").string() + ": Is a directory";
  auto answer = call("set_api_key", R"({"key":"kept-key-0001"})");
  EXPECT_TRUE(answer.resolved);
  EXPECT_EQ(answer.value.dump(),
            status(true, bullets + "0001", false,
                   "The API key could not be saved: " + error +
                       ". It will be used for this session but you will have to enter it again next time."));
  answer = call("clear_api_key");
  EXPECT_TRUE(answer.resolved);
  EXPECT_EQ(answer.value.dump(),
            status(false, std::nullopt, false,
                   "The API key is forgotten for this session, but the key file could not be rewritten: " + error +
                       ". It may still hold the key."));
  EXPECT_FALSE(lock_app_state(*state)->api_key);
}

TEST_F(KeyCommands, ClearWritesTheHeaderAndOutlivesTheEnvironmentKey) {
  setenv("VELQUIN_API_KEY", "env-key-9999", 1);
  EXPECT_EQ(call("clear_api_key").value.dump(), status(false, std::nullopt, false, std::nullopt));
  EXPECT_EQ(read_text(key_file()), format_key_file({}));  // the header alone
  EXPECT_EQ(call("get_api_key_status").value.dump(), status(false, std::nullopt, false, std::nullopt));
  EXPECT_EQ(call("has_api_key").value, fw::Json(false));
  unsetenv("VELQUIN_API_KEY");
}

TEST_F(KeyCommands, StatusAndPresenceResolveFirst) {
  struct Case {
    std::string name;
    std::optional<std::string> key_file;
    std::optional<std::string> env;
    std::string status;
    bool has;
  };
  const std::vector<Case> cases = {
      {"empty key file", "OTHER=1\n", std::nullopt, status(false, std::nullopt, true, std::nullopt), false},
      {"key in the file", "VELQUIN_API_KEY=file-key-4321\n", std::nullopt,
       status(true, bullets + "4321", true, std::nullopt), true},
      {"key in the environment", std::nullopt, "env-key-8765",
       status(true, bullets + "8765", false, "Using the API key from $VELQUIN_API_KEY. It is not saved anywhere."),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(tool_dir() / "env", ignored);
    if (c.key_file) write_key_file_text(*c.key_file);
    c.env ? setenv("VELQUIN_API_KEY", c.env->c_str(), 1) : unsetenv("VELQUIN_API_KEY");
    state = new_app_state();
    EXPECT_EQ(call("has_api_key").value, fw::Json(c.has));
    state = new_app_state();
    EXPECT_EQ(call("get_api_key_status").value.dump(), c.status);
  }
  unsetenv("VELQUIN_API_KEY");

  setenv("HOME", "relative-home", 1);
  unsetenv("XDG_CONFIG_HOME");
  state = new_app_state();
  for (const std::string name : {"has_api_key", "get_api_key_status"}) {
    const auto answer = call(name);
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.value["kind"], "NOT_FOUND");
  }
}

TEST_F(KeyCommands, LicencePathIsKeptAsGiven) {
  EXPECT_EQ(call("get_license_path").value, fw::Json());
  struct Case {
    std::string args;
    bool resolved;
    fw::Json after;
  };
  const std::vector<Case> cases = {
      {R"({"path":"  /opt/lic file.lic "})", true, "  /opt/lic file.lic "},
      {R"({"path":null})", false, "  /opt/lic file.lic "},
      {R"({"path":""})", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto answer = call("set_license_path", c.args);
    EXPECT_EQ(answer.resolved, c.resolved);
    if (c.resolved) {
      EXPECT_EQ(answer.value, fw::Json());
    }
    EXPECT_EQ(call("get_license_path").value, c.after);
  }
}

}  // namespace
}  // namespace velquin::testing
