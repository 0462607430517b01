/*
 * Checks which tools are offered to an agent for a given preflight result, and the JSON form in
 * which they are listed. tool_catalogue picks the tools from an optional summary, and
 * tools_list_result wraps them for the reply. The tests reach tools by position, so the order of
 * the catalogue is part of what they fix.
 */
#include "mcp/tools/catalogue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velquin::mcp {
namespace {

std::vector<std::string> names(const std::vector<Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& tool : tools) out.push_back(tool.name);
  return out;
}

// The order matters: it is compared as a whole, the first test erases position 1 to drop
// tessara_whoami, and the second uses the same positions on the full catalogue.
const std::vector<std::string> kAll = {"local_get_uploader_status", "tessara_whoami",      "tessara_activity_summary",
                                       "tessara_get_lab_status",    "tessara_get_project", "tessara_find_routes",
                                       "tessara_request"};

TEST(Catalogue, WhoamiIsWithdrawnOnlyForACoreFailureOrOrientation) {
  std::vector<std::string> without = kAll;
  without.erase(without.begin() + 1);
  PreflightSummary core_failed;
  core_failed.core_failed = true;
  PreflightSummary orientation;
  orientation.degraded = {"jobs", "orientation"};
  PreflightSummary other;
  // The capital letter is deliberate: a degraded capability must match orientation exactly, so
  // this summary withdraws nothing.
  other.degraded = {"jobs", "Orientation"};
  struct Case {
    const char* what;
    std::optional<PreflightSummary> summary;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"no preflight", std::nullopt, kAll},
      {"inconclusive", PreflightSummary::inconclusive_summary(), kAll},
      {"core failed", core_failed, without},
      {"orientation degraded", orientation, without},
      {"other capabilities", other, kAll},
  };
  for (const auto& c : cases) EXPECT_EQ(names(tool_catalogue(c.summary)), c.expected) << c.what;
}

TEST(Catalogue, SchemasComeWithSortedKeys) {
  const auto tools = tool_catalogue(std::nullopt);
  const auto list = tools_list_result(tools).dump();
  EXPECT_EQ(tools[0].input_schema.dump(), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(tools[4].input_schema.dump(),
            R"({"properties":{"project_id":{"description":"Public project id, {Facility}:{Year}:{Code}.","type":"string"}},"required":["project_id"],"type":"object"})");
  // A tool without mandatory arguments has no required key at all, rather than an empty array.
  EXPECT_FALSE(tools[2].input_schema.contains("required"));
  EXPECT_FALSE(tools[5].input_schema.contains("required"));
  EXPECT_EQ(tools[6].input_schema["required"].dump(), R"(["method","path"])");
  // Only the schemas are sorted; in the tool entry name comes before description.
  EXPECT_THAT(list, ::testing::StartsWith(R"({"tools":[{"name":"local_get_uploader_status","description":"Call this when)"));
  EXPECT_THAT(tools[2].description, ::testing::HasSubstr("Recent Tessara activity \xE2\x80\x94 jobs and sessions \xE2\x80\x94 in one call"));
}

}  // namespace
}  // namespace velquin::mcp
