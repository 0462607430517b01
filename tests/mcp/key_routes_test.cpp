/*
 * Pins down how a tool name and an optional id become a request path, and which projects the
 * claims of a laboratory key allow. An id is judged by its shape and its facility part alone,
 * while the laboratory is compared separately with the one reported for the project. Refusals are
 * compared down to their message and hint, so a change of wording breaks these tests too.
 */
#include "mcp/tools/key_routes.hpp"

#include <gtest/gtest.h>

namespace velquin::mcp {
namespace {

// The facility code comes first and the laboratory code second: project ids are matched against
// the first, a project's laboratory against the second.
const Claims kQmeu{"QMEU", "QMEU-L1"};
constexpr std::string_view kHint =
    "The uploader only acts on projects in its own laboratory. This is a limit of the app, not a permission problem "
    "in Tessara.";

TEST(KeyRoutes, FillingTheId) {
  struct Case {
    std::string tool;
    std::optional<std::string> id;
    std::optional<std::string> path;
  };
  // A route without a place for an id ignores it, while one that needs an id gives nothing for
  // both an empty and a missing one. A slash in an id becomes %2F, so it cannot add a path
  // segment; colons stay as they are.
  const Case cases[] = {
      {"tessara_get_lab_status", "anything", "/lab/status"},
      {"tessara_get_lab_status", std::nullopt, "/lab/status"},
      {"tessara_get_project", "QMEU:2026:00042", "/projects/QMEU:2026:00042"},
      {"tessara_get_project", "a/b c\xC3\xA9", "/projects/a%2Fb%20c%C3%A9"},
      {"tessara_get_project", "", std::nullopt},
      {"tessara_get_project", std::nullopt, std::nullopt},
      {"tessara_list_runs", "x", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> id;
    if (c.id) id = *c.id;
    const auto filled = fill_route_id(c.tool, id);
    EXPECT_EQ(filled ? std::optional(filled->path) : std::nullopt, c.path) << c.tool;
  }
  // Creating a project needs no id. Tool names are matched with their case, so a capital T finds
  // no route.
  EXPECT_EQ(fill_route_id("tessara_create_project", std::nullopt)->method, RouteMethod::write1);
  EXPECT_EQ(key_route_for_tool("tessara_get_project")->method, RouteMethod::get);
  EXPECT_FALSE(key_route_for_tool("Tessara_get_project"));
}

TEST(KeyRoutes, ProjectIdsStayInTheFacility) {
  struct Case {
    std::string id;
    std::string message;  // empty: accepted
  };
  // The facility is compared whole and without regard to case, so QMEUX is refused, and a leading
  // space is not trimmed away. The shape needs exactly three parts, none of them empty.
  const Case cases[] = {
      {"QMEU:2026:00042", ""},
      {"qmeu:2026:00042", ""},
      {"QMEUX:2026:00042", "Project 'QMEUX:2026:00042' is outside this laboratory's facility (QMEU). Nothing was sent to Tessara."},
      {" QMEU:2026:00042", "Project ' QMEU:2026:00042' is outside this laboratory's facility (QMEU). Nothing was sent to Tessara."},
      {"QMEU:2026:", "'QMEU:2026:' is not a project id. They look like QMEU:2026:00042."},
      {"QMEU::00042", "'QMEU::00042' is not a project id. They look like QMEU:2026:00042."},
      {"QMEU:2026:00042:1", "'QMEU:2026:00042:1' is not a project id. They look like QMEU:2026:00042."},
      {"QMEU", "'QMEU' is not a project id. They look like QMEU:2026:00042."},
      {"", "'' is not a project id. They look like QMEU:2026:00042."},
  };
  for (const auto& c : cases) {
    const auto checked = check_project_id(kQmeu, c.id);
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << c.id;
    } else {
      // Stops here on an accepted id, because the next line reads the error.
      ASSERT_FALSE(checked) << c.id;
      EXPECT_EQ(checked.error(), (McpError{ErrorKind::NOT_ALLOWED, std::nullopt, false, c.message, std::string(kHint)}));
    }
  }
  // The example id in the message is built from the facility in the claims, here ABCD.
  EXPECT_EQ(check_project_id(Claims{"ABCD", "L"}, "x").error().message,
            "'x' is not a project id. They look like ABCD:2026:00042.");
}

TEST(KeyRoutes, ProjectsOfOtherLaboratoriesAreWithheld) {
  EXPECT_TRUE(check_project_laboratory(kQmeu, "qmeu-l1"));
  EXPECT_EQ(check_project_laboratory(kQmeu, "OTHER").error().message,
            "That project belongs to a different laboratory. Nothing was changed.");
  // An unknown laboratory is refused like a foreign one, but with a message of its own.
  EXPECT_EQ(check_project_laboratory(kQmeu, std::nullopt).error().message,
            "Tessara did not say which laboratory that project belongs to, so it was not used. Nothing was changed.");
  EXPECT_EQ(check_project_laboratory(kQmeu, std::nullopt).error().hint, std::string(kHint));
}

}  // namespace
}  // namespace velquin::mcp
