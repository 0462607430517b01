/*
 * Pins down what the server tells a client about itself: the protocol version it agrees on, the
 * result of initialize, and its prompts. The functions are called directly with values, without a
 * session or a connection. JSON is compared as dumped text where the order of members matters.
 * Prompt arguments take two steps, from JSON to a sorted map of texts and from there to a
 * "Requested:" line at the prompt's end.
 */
#include "mcp/protocol/identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velquin::mcp {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(ProtocolVersion, AgreesOnKnownVersionsBeforeTheHandshakeLimit) {
  // The four known versions come back unchanged. Anything else gets 2025-11-25, whether it is
  // later, older, not a date or empty.
  const std::pair<std::string, std::string> cases[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"2027-01-01", "2025-11-25"},
      {"2024-10-07", "2025-11-25"}, {"latest", "2025-11-25"},     {"", "2025-11-25"},
  };
  for (const auto& [requested, agreed] : cases) {
    EXPECT_EQ(agree_protocol_version(requested), agreed) << requested;
  }
}

TEST(Initialize, AnswersIdentityCapabilitiesAndInstructionsInOrder) {
  const auto result = initialize_result("2025-06-18");
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_THAT(keys, testing::ElementsAre("protocolVersion", "capabilities", "serverInfo", "instructions"));
  EXPECT_EQ(result["capabilities"].dump(), R"({"prompts":{},"tools":{}})");
  EXPECT_EQ(result["serverInfo"].dump(), R"({"name":"velquin-tessara","version":"0.4.0"})");
  const std::string instructions = result["instructions"];
  EXPECT_TRUE(instructions.starts_with("Velquin Tessara Uploader: work in Tessara as the signed-in scientist."));
  EXPECT_THAT(instructions, testing::HasSubstr("point the user to the Tessara web app (" + webapp_root_text() + ")."));
  EXPECT_FALSE(webapp_root_text().ends_with("/"));
  // Six paragraphs have five gaps of two newlines each, which makes 10; a trailing newline would
  // break the count.
  EXPECT_EQ(std::count(instructions.begin(), instructions.end(), '\n'), 10);  // six paragraphs
  EXPECT_FALSE(instructions.ends_with("\n"));
}

TEST(Prompts, ListHoldsTheThreeRowsInOrder) {
  const auto list = prompts_list_result();
  // Stops before the rows are indexed if one is missing.
  ASSERT_EQ(list["prompts"].size(), 3u);
  EXPECT_EQ(list["prompts"][0].dump(),
            R"({"name":"project_overview","title":"Overview of my Tessara projects","description":"Your projects by status, and what ran in them recently.","arguments":[]})");
  EXPECT_EQ(list["prompts"][2]["arguments"].dump(),
            R"([{"name":"job_id","description":"The job id, from tessara_activity_summary or the jobs list.","required":true}])");
  EXPECT_EQ(list["prompts"][1]["name"], "analyze_activity");
}

TEST(Prompts, ArgumentsBecomeTextsAndARequestedLine) {
  const json arguments = json::parse(R"({"days":7,"verbose":true,"note":null,"tags":["x"],"ratio":7.5,"who":"me"})");
  const auto texts = prompt_arguments_to_text(&arguments);
  // The null and the array are dropped, and numbers keep their shortest form: 7 gives "7" and 7.5
  // gives "7.5".
  EXPECT_EQ(texts, (std::map<std::string, std::string>{{"days", "7"}, {"ratio", "7.5"}, {"verbose", "true"}, {"who", "me"}}));

  const auto bare = prompt_text("analyze_job", {});
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->starts_with("Explain one analysis job end to end.\n\n1. tessara_request GET /analysis/jobs/{id} —"));
  EXPECT_FALSE(bare->ends_with("\n"));

  const auto days = prompt_text("analyze_activity", {{"days", "7"}});
  ASSERT_TRUE(days);
  EXPECT_TRUE(days->ends_with("say that plainly.\n\nRequested: days = 7."));
  // The pairs follow the order of the map, by name.
  EXPECT_TRUE(prompt_text("project_overview", {{"a", "1"}, {"b", "2"}})->ends_with("\n\nRequested: a = 1, b = 2."));
  // Names must match exactly, case included; an unknown one gives nothing.
  EXPECT_EQ(prompt_text("Project_Overview", {}), std::nullopt);

  const auto result = get_prompt("analyze_job", {});
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["messages"].size(), 1u);
  EXPECT_EQ((*result)["messages"][0]["role"], "user");
  EXPECT_EQ((*result)["messages"][0]["content"]["text"], *bare);
  EXPECT_FALSE(result->contains("description"));
}

}  // namespace
}  // namespace velquin::mcp
