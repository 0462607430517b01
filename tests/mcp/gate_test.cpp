/*
 * Checks the two decisions made about a tool call before it runs. classify_tool_call sorts it into
 * a class by its name and, for tessara_request, by method and path, or refuses it. mode_gate then
 * takes a class and the access mode in the shared state, and gives a refusal text or nothing.
 */
#include <gtest/gtest.h>

#include "mcp/tools/classify.hpp"

namespace velquin::mcp {
namespace {

using nlohmann::json;

TEST(Classification, TableHoldsItsTotals) {
  int counts[3] = {0, 0, 0};
  // The numeric value of the class is the index, so a further class would need a longer array. The
  // three totals add up to the table size: 24 + 4 + 13 = 41.
  for (const auto& [name, tool_class] : classification_table()) ++counts[static_cast<int>(tool_class)];
  EXPECT_EQ(classification_table().size(), 41u);
  EXPECT_EQ(counts[0], 24);
  EXPECT_EQ(counts[1], 4);
  EXPECT_EQ(counts[2], 13);
}

// A name that is not in the table, even by one capital letter, falls to always_confirm. For
// tessara_request the method's letter case does not matter, and one that is not a string counts as
// a read here. Even a GET needs confirming on /share-links.
TEST(Classification, ToolsAndPassthroughRoutes) {
  struct Case {
    std::string tool;
    json arguments;
    std::optional<ToolClass> expected;  // none: refused
    std::string refusal = "";
  };
  const Case cases[] = {
      {"local_get_uploader_status", nullptr, ToolClass::read},
      {"tessara_cancel_job", nullptr, ToolClass::write_reversible},
      {"tessara_create_project", nullptr, ToolClass::always_confirm},
      {"Tessara_whoami", nullptr, ToolClass::always_confirm},
      {"tessara_find_routes", json{{"query", 3}}, ToolClass::read},
      {"tessara_request", json{{"method", "get"}, {"path", "/analysis/jobs"}}, ToolClass::read},
      {"tessara_request", json{{"method", 7}, {"path", "/analysis/jobs"}}, ToolClass::read},
      {"tessara_request", json{{"method", "GET"}, {"path", "/share-links"}}, ToolClass::always_confirm},
      {"tessara_request", nullptr, std::nullopt,
       " is not a plain path. (Write the path from its leading / with no . or .. segments, no \\, and no ? or # "
       "(pass query parameters separately). No request was made.)"},
      {"tessara_request", json{{"method", "DELETE"}, {"path", "/analysis/jobs/7"}}, std::nullopt,
       "DELETE /analysis/jobs/7 would change Tessara, and this version can only read."},
  };
  for (const auto& c : cases) {
    const auto got = classify_tool_call(c.tool, c.arguments);
    if (c.expected) {
      ASSERT_TRUE(got) << c.tool << " " << c.arguments.dump() << ": " << got.error().message;
      EXPECT_EQ(*got, *c.expected) << c.tool << " " << c.arguments.dump();
    } else {
      ASSERT_FALSE(got) << c.tool << " " << c.arguments.dump();
      // Only the start of the message is compared. With null arguments the path is empty, so that
      // text begins with the space that would follow it.
      EXPECT_EQ(mcp_error_text(got.error()).substr(0, c.refusal.size()), c.refusal);
      EXPECT_EQ(got.error().kind, ErrorKind::NOT_ALLOWED);
      EXPECT_EQ(got.error().http_status, std::nullopt);
    }
  }
}

TEST(ModeGate, RefusesChangesInReadOnlyMode) {
  auto state = new_mcp_state();
  const std::string refusal =
      "tessara_cancel_job would change something in Tessara, and agent access is set to read-only. A person can "
      "switch it to read and write in Velquin Tessara Uploader, in the agent access window.";
  EXPECT_EQ(mode_gate(*state, "tessara_cancel_job", ToolClass::write_reversible), refusal);
  // The class decides and not the name: an unknown tool passes as long as it reads.
  EXPECT_EQ(mode_gate(*state, "x", ToolClass::read), std::nullopt);
  // The first check relied on read-only being the mode of a new state. The lock ends with this
  // statement, before mode_gate looks at the mode.
  lock_agent_state(*state)->status.mode = AccessMode::read_write;
  EXPECT_EQ(mode_gate(*state, "tessara_cancel_job", ToolClass::write_reversible), std::nullopt);
}

}  // namespace
}  // namespace velquin::mcp
