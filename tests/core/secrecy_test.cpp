// The key is never written to standard error or to the uploader log, whatever goes wrong.
#include <string>

#include "api/api_client.hpp"
#include "commands/api.hpp"
#include "core/credentials.hpp"
#include "tests/fake_tessara/fake_tessara.hpp"
#include "tests/core/key_fixture.hpp"

namespace velquin::testing {
namespace {

using Secrecy = KeyHome;

TEST_F(Secrecy, TheKeyAppearsInNoLogAndOnNoStandardError) {
  const std::string secret = "hdr.SECRET-key-7f3a9c-0001.sig";
  fake::FakeTessara fake;
  const ApiClientSettings quick{std::chrono::seconds(5), std::chrono::milliseconds(300)};
  ::testing::internal::CaptureStderr();

  // Start-up read from the environment, then from the old plaintext file.
  setenv("VELQUIN_API_KEY", secret.c_str(), 1);
  read_startup_credential(*state, [](auto) {});
  unsetenv("VELQUIN_API_KEY");
  state = new_app_state();
  write_legacy(secret);
  read_startup_credential(*state, [](auto) {});
  ASSERT_EQ(lock_app_state(*state)->api_key, secret);

  // Every failing answer, including one that quotes the key back.
  for (const unsigned status : {401u, 403u, 404u, 429u, 500u, 503u, 418u, 302u}) {
    fake.reply("GET", "/v0/lab/upload-location", fake::json_reply(status, "key " + secret + " refused"));
    fake.reply("GET", "/v0/projects/*", fake::json_reply(status, "{\"key\":\"" + secret + "\"}"));
    (void)get_active_experiment(*state, fake.api_base(), quick);
    (void)get_experiment_details(*state, secret, fake.api_base(), quick);
  }
  fake.reply("GET", "/v0/lab/upload-location", fake::Reply{.stall = fake::Stall::before_head});
  (void)get_active_experiment(*state, fake.api_base(), quick);

  // Saving and clearing when the key file cannot be written, and the start-up read that fails.
  fs::create_directories(tool_dir() / "env.tmp" / "x");
  (void)set_api_key(*state, secret);
  (void)clear_api_key(*state);
  state = new_app_state();
  fs::remove_all(tool_dir() / "env.tmp");
  fs::remove(key_file());
  fs::create_directories(key_file());
  read_startup_credential(*state, [](auto) {});

  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(errors.empty());  // something was said, and not the key
  EXPECT_EQ(errors.find("SECRET"), std::string::npos) << errors;
  const std::string log = read_text(uploader_log());
  EXPECT_NE(log.find("get_experiment_details: HTTP 401"), std::string::npos);
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
}

}  // namespace
}  // namespace velquin::testing
