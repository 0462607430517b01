/*
 * Checks the report that tells an agent which tools it can use now and what the user should do
 * next. Each case describes a situation in a Setup, report_for turns it into fresh agent and app
 * states, and the JSON built from those states is compared. Nothing is shared between cases but
 * the expected sentences at the top. These are matched word for word, so a change of wording in
 * the report has to be made here too.
 */
#include "mcp/tools/readiness.hpp"

#include <gtest/gtest.h>

#include "lab_key.hpp"
#include "mcp/protocol/identity.hpp"

namespace velquin::mcp {
namespace {

using nlohmann::json;

const std::string kSignIn =
    "Ask the user to sign in: in Velquin Tessara Uploader, open Agent access (the MCP mark in the title row, or Help > "
    "Agent access) and press 'Sign in to Tessara'. Signing in does not survive a restart of the app. Then call again; "
    "no reconnect is needed.";
// Expected when no key is set at all; a key that is present but cannot be used brings kUnusableKey
// instead.
const std::string kMissingKey =
    "Optional — only tessara_get_lab_status and tessara_get_project need a laboratory API key; reading environments, "
    "job templates, jobs and sessions does not. To add one: a lab manager or owner copies it from the Velquin "
    "quaydeck (Laboratories), and the user pastes it into the uploader's main window, Configuration panel, API key, "
    "and presses Validate.";
const std::string kUnusableKey =
    "Ask the user to re-copy the key from the Velquin quaydeck (Laboratories) and validate it again in the "
    "uploader's Configuration panel.";
const std::string kReady =
    "Ready to read Tessara as the user: find an endpoint with tessara_find_routes, then call it with tessara_request.";

// Expected as the last step in every list compared here, even when the mode is read_write.
std::string read_only_step() {
  return "This version only reads Tessara. It cannot create or change environments, job templates, jobs, sessions or "
         "projects — do that in the Tessara web app, " +
         webapp_root_text() + ".";
}

// The defaults describe a fresh start. Cases use designated initializers, which must follow
// declaration order, so reordering these fields breaks them.
struct Setup {
  bool signed_in = false;
  bool expired = false;
  std::optional<std::string> key;
  std::optional<PreflightSummary> preflight;
  AccessMode mode = AccessMode::read_only;
};

json report_for(const Setup& setup) {
  auto agent = new_mcp_state();
  auto state = new_app_state();
  {
    // The inner block releases this lock before readiness_report is handed the same state.
    auto guard = lock_agent_state(*agent);
    // An email in the identity is what makes the user count as signed in.
    if (setup.signed_in) guard->status.identity.user_email = "a@b.c";
    guard->status.sign_in_expired = setup.expired;
    guard->status.preflight = setup.preflight;
    guard->status.mode = setup.mode;
  }
  lock_app_state(*state)->api_key = setup.key;
  return readiness_report(*agent, *state);
}

TEST(Readiness, ReportsEachToolAndTheNextSteps) {
  const auto nothing = report_for({});
  EXPECT_EQ(nothing.dump(),
            json({{"can_create_or_change", false},
                  {"facility", nullptr},
                  {"has_laboratory_key", false},
                  {"laboratory_key_usable", false},
                  {"mode", "read_only"},
                  {"next_steps", {kSignIn, kMissingKey, read_only_step()}},
                  {"signed_in", false},
                  {"tools",
                   {{"local_get_uploader_status", "ready"},
                    {"tessara_activity_summary", "needs sign-in"},
                    {"tessara_find_routes", "ready"},
                    {"tessara_get_lab_status", "needs laboratory key"},
                    {"tessara_get_project", "needs laboratory key"},
                    {"tessara_request", "needs sign-in"},
                    {"tessara_whoami", "needs sign-in"}}}})
                .dump());
  EXPECT_TRUE(nothing.dump().starts_with(R"({"can_create_or_change":false,"facility":null,)"));

  // The read_write mode is reported as set, yet can_create_or_change stays false and the read-only
  // step remains.
  const auto ready = report_for({.signed_in = true, .key = testing::qmeu_key(), .mode = AccessMode::read_write});
  EXPECT_EQ(ready["facility"], "QMEU");
  EXPECT_EQ(ready["mode"], "read_write");
  EXPECT_EQ(ready["can_create_or_change"], false);
  EXPECT_EQ(ready["next_steps"], json({kReady, read_only_step()}));
  for (const auto& [tool, readiness] : ready["tools"].items()) EXPECT_EQ(readiness, "ready") << tool;

  // A key without dots, one built from an object holding just facilityCode, and one built from
  // text that is not JSON: each counts as present but unusable.
  for (const std::string key : {std::string("no-dots"), testing::lab_key(R"({"facilityCode":"QMEU"})"),
                                testing::lab_key("not json")}) {
    const auto unusable = report_for({.signed_in = true, .key = key});
    EXPECT_EQ(unusable["tools"]["tessara_get_project"], "laboratory key unusable") << key;
    EXPECT_EQ(unusable["has_laboratory_key"], true);
    EXPECT_EQ(unusable["next_steps"], json({kUnusableKey, kReady, read_only_step()}));
  }

  // The expiry mark outweighs the email that is still recorded.
  EXPECT_EQ(report_for({.signed_in = true, .expired = true})["signed_in"], false);

  PreflightSummary broken;
  broken.degraded = {"orientation"};
  // Nobody is signed in here, yet whoami reads as withdrawn: that answer takes precedence over the
  // missing sign-in.
  const auto withdrawn = report_for({.preflight = broken});
  EXPECT_EQ(withdrawn["tools"]["tessara_whoami"],
            "withdrawn: Tessara changed in a way this uploader does not recognise; use tessara_request");
  EXPECT_EQ(withdrawn["tools"]["tessara_request"], "needs sign-in");
}

}  // namespace
}  // namespace velquin::mcp
