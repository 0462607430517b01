// The compiled-in route manifest: the totals it must hold, the reader's strictness, the route search.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "mcp/routes/documents.hpp"
#include "mcp/routes/manifest.hpp"
#include "mcp/routes/probes.hpp"
#include "mcp/routes/search.hpp"

namespace velquin::mcp {
namespace {

// Tests the compiled-in route catalogue, the parser for such documents and the search over the
// routes. Most tests read one shared catalogue by reference, and a route's 1-based position in it
// stands for the route, so the expected numbers hold only while the manifest keeps its order. The
// parser tests feed small documents of their own. The search tests check their hits against the
// shared catalogue and against the probe paths of the fingerprints document.
const std::vector<Route>& routes() { return load_route_manifest().routes; }

// The route's 1-based number in the manifest.
std::size_t number_of(std::string_view path) {
  const auto& all = routes();
  const auto found = std::ranges::find(all, path, &Route::path);
  // Real numbers start at 1, so 0 is free to mean "not in the manifest". Callers rely on this: an
  // unknown path puts a 0 into a set of expected numbers, or fails a greater-than check, and so
  // shows up as a failure.
  return found == all.end() ? 0 : static_cast<std::size_t>(found - all.begin()) + 1;
}

TEST(RouteManifest, HoldsItsTotals) {
  const auto& catalogue = load_route_manifest();
  ASSERT_EQ(catalogue.routes.size(), 154u);
  EXPECT_EQ(catalogue.webapp_sha.size(), 40u);
  EXPECT_TRUE(std::ranges::all_of(catalogue.webapp_sha,
                                  [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));

  std::map<std::string, int> methods, effects, capabilities;
  // Holds 1-based numbers, hence the i + 1 at the insert below.
  std::set<std::size_t> get_writes;
  std::set<std::string> paths;
  for (std::size_t i = 0; i < catalogue.routes.size(); ++i) {
    const auto& route = catalogue.routes[i];
    SCOPED_TRACE(route.path);
    EXPECT_TRUE(paths.insert(route.path).second) << "path given twice";
    EXPECT_TRUE(route.path.starts_with('/'));
    EXPECT_TRUE(std::ranges::is_sorted(route.methods));
    ++capabilities[route.capability];
    // Fatal, because the loop below reads effects with an index that runs over methods; a shorter
    // effects list would be read past its end.
    ASSERT_EQ(route.effects.size(), route.methods.size());
    for (std::size_t m = 0; m < route.methods.size(); ++m) {
      const auto& [method, effect] = route.effects[m];
      // Effects must follow the same order as the sorted methods, so that position m means the
      // same method in both lists.
      EXPECT_EQ(method, route.methods[m]);
      ++methods[method];
      ++effects[effect];
      if (method == "GET" && effect == "write") get_writes.insert(i + 1);
      // Only GET may have an effect other than write; a POST that merely searches would still have
      // to be listed as a write.
      if (method != "GET") {
        EXPECT_EQ(effect, "write") << method;
      }
    }
  }
  // The totals tie together: 120 + 49 + 25 + 25 + 11 gives 230 method entries, and so do the
  // effects, 103 + 117 + 10. The 120 GETs split into 103 reads, 10 grants and the 7 writes listed
  // at the end; the other 110 methods are all writes. A changed route therefore usually moves
  // several of these numbers.
  EXPECT_EQ(methods, (std::map<std::string, int>{{"GET", 120}, {"POST", 49}, {"PUT", 25}, {"DELETE", 25}, {"PATCH", 11}}));
  EXPECT_EQ(effects, (std::map<std::string, int>{{"read", 103}, {"write", 117}, {"read_but_grants", 10}}));
  // These add up to 154, one capability for each route.
  EXPECT_EQ(capabilities, (std::map<std::string, int>{{"other", 59},
                                                      {"files", 25},
                                                      {"orientation", 22},
                                                      {"jobs", 15},
                                                      {"environments", 10},
                                                      {"projects", 9},
                                                      {"sessions", 8},
                                                      {"templates", 6}}));
  EXPECT_EQ(get_writes, (std::set<std::size_t>{40, 44, 56, 62, 80, 81, 126}));
}

TEST(RouteManifest, KeepsTheRoutesInManifestOrder) {
  struct Case {
    std::size_t number;
    std::string_view path;
    std::vector<std::pair<std::string, std::string>> effects;
    std::string_view capability;
  };
  const Case cases[] = {
      {1, "/activation-engine", {{"POST", "write"}}, "other"},
      {4, "/analysis/environments/{id}", {{"DELETE", "write"}, {"GET", "read"}, {"PATCH", "write"}}, "environments"},
      {49, "/bucket-data/hdf5/{fileName}", {{"GET", "read_but_grants"}}, "files"},
      {79, "/hubs", {{"DELETE", "write"}, {"GET", "read"}, {"POST", "write"}, {"PUT", "write"}}, "other"},
      {87, "/invitations/job-template/{job-templateId}/assignees",
       {{"DELETE", "write"}, {"GET", "read"}, {"POST", "write"}, {"PUT", "write"}}, "other"},
      {115, "/metrics/{path...}", {{"GET", "read"}}, "other"},
      {138, "/users/current", {{"GET", "read"}}, "orientation"},
      {154, "/vm/job/{templateSlotNumber}", {{"POST", "write"}}, "other"},
  };
  for (const auto& c : cases) {
    // The table counts from 1 and the vector from 0. at() throws when the manifest is too short,
    // where [] would read past the end.
    const auto& route = routes().at(c.number - 1);
    EXPECT_EQ(route.path, c.path);
    EXPECT_EQ(route.effects, c.effects) << c.path;
    EXPECT_EQ(route.capability, c.capability) << c.path;
  }
}

TEST(RouteManifest, EveryProbePathIsARoute) {
  std::set<std::size_t> numbers;
  // A set, so the order of the probes does not matter. A probe whose path is missing from the
  // manifest adds 0, which the expected set does not hold.
  for (const auto& probe : load_fingerprints().probes) numbers.insert(number_of(probe.path));
  EXPECT_EQ(numbers, (std::set<std::size_t>{9, 19, 27, 30, 37, 74, 99, 119, 125, 138}));
}

TEST(RouteManifest, LoadsOnce) { EXPECT_EQ(&load_route_manifest(), &load_route_manifest()); }

// A compiled-in document that does not read ends the program as a panic does, with its fixed text.
TEST(RouteManifestDeathTest, BrokenDocumentStopsTheProgram) {
  // The call runs in a child process, so its exit does not end the test run. The pattern is
  // anchored at both ends, so any further output on standard error fails it too.
  EXPECT_EXIT(stop_on_broken_document("routes.json is generated and must parse", "expected value"),
              ::testing::ExitedWithCode(101), "^routes.json is generated and must parse: expected value\n$");
}

TEST(RouteManifestReader, SkipsWhatItDoesNotRead) {
  // Unknown keys stand both at the top level and inside a route, and neither may cause a refusal.
  const auto catalogue = parse_route_manifest(R"({"extra":1,"webapp_sha":"abc","routes":[
      {"path":"/a/{id}","methods":["GET","POST"],"capability":"jobs","effects":{"POST":"write","GET":"read"},
       "source":"x","more":[1]}]})");
  ASSERT_TRUE(catalogue.has_value()) << catalogue.error();
  EXPECT_EQ(catalogue->webapp_sha, "abc");
  ASSERT_EQ(catalogue->routes.size(), 1u);
  // Effects keep the document's order.
  EXPECT_EQ(catalogue->routes[0].effects,
            (std::vector<std::pair<std::string, std::string>>{{"POST", "write"}, {"GET", "read"}}));
}

TEST(RouteManifestReader, RefusesBrokenDocuments) {
  // Each text breaks one rule: the form of the whole document, a missing member, a member of the
  // wrong type, a key given twice or text after the end. Repeated keys are refused at the top
  // level and inside effects, so neither value silently wins.
  const char* documents[] = {
      "",
      "[]",
      R"({"routes":[]})",
      R"({"webapp_sha":"abc"})",
      R"({"webapp_sha":1,"routes":[]})",
      R"({"webapp_sha":"abc","routes":{}})",
      R"({"webapp_sha":"abc","webapp_sha":"def","routes":[]})",
      R"({"webapp_sha":"abc","routes":[{"path":"/a","methods":["GET"],"capability":"x"}]})",
      R"({"webapp_sha":"abc","routes":[{"path":"/a","methods":"GET","capability":"x","effects":{"GET":"read"}}]})",
      R"({"webapp_sha":"abc","routes":[{"path":"/a","methods":["GET"],"capability":"x","effects":{"GET":1}}]})",
      R"({"webapp_sha":"abc","routes":[{"path":"/a","methods":["GET"],"capability":"x","effects":{"GET":"read","GET":"write"}}]})",
      R"({"webapp_sha":"abc","routes":[]} x)",
  };
  for (const char* document : documents) EXPECT_FALSE(parse_route_manifest(document).has_value()) << document;
}

TEST(RouteSearch, FindsByPathOrCapability) {
  const auto jobs = find_routes("  JOBS ", find_routes_limit);
  // One more than the 15 routes whose capability is jobs, so at least one hit is owed to its path
  // alone.
  ASSERT_EQ(jobs.size(), 16u);
  std::size_t last = 0;
  for (const auto& info : jobs) {
    const auto number = number_of(info.path);
    // Starting from 0, this catches a hit out of order, a repeated hit and a path the manifest
    // does not hold, whose number is 0.
    EXPECT_GT(number, last) << "manifest order";
    last = number;
    EXPECT_TRUE(info.path.find("jobs") != std::string::npos || info.capability == "jobs") << info.path;
  }
  EXPECT_EQ(jobs.front().path, "/analysis/jobs/{id}/cancel");
  EXPECT_EQ(number_of("/dashboard/jobs"), 71u);
  EXPECT_TRUE(std::ranges::find(jobs, std::string("/dashboard/jobs"), &RouteInfo::path) != jobs.end());

  // A limit of 1000 is above the 154 routes and cuts nothing, so 129 is the true number of hits;
  // the next line shows the same query cut to 40.
  EXPECT_EQ(find_routes("a", 1000).size(), 129u);
  EXPECT_EQ(find_routes("a", find_routes_limit).size(), 40u);
  EXPECT_EQ(find_routes("\u3000Jobs\u00a0", 1000).size(), 16u);  // Unicode blanks are trimmed
  EXPECT_TRUE(find_routes("no such route", find_routes_limit).empty());
  EXPECT_EQ(find_routes("", 0).size(), 0u);
}

TEST(RouteSearch, EmptyQueryListsTheFirstFortyRoutes) {
  const auto found = find_routes("", find_routes_limit);
  ASSERT_EQ(found.size(), 40u);
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].path, routes()[i].path);
    EXPECT_EQ(found[i].methods, routes()[i].methods);
    EXPECT_EQ(found[i].capability, routes()[i].capability);
  }
}

TEST(RouteSearch, VerifiedExactlyForProbePaths) {
  std::set<std::string> probed;
  for (const auto& probe : load_fingerprints().probes) probed.insert(probe.path);
  const auto all = find_routes("", 1000);
  ASSERT_EQ(all.size(), 154u);
  std::size_t verified = 0;
  for (const auto& info : all) {
    // Checked over all routes, so a flag missing on a probed path fails just as one set on any
    // other path does.
    EXPECT_EQ(info.verified, probed.contains(info.path)) << info.path;
    verified += info.verified;
  }
  EXPECT_EQ(verified, 10u);
}

TEST(RouteSearch, AnswerEntriesHaveTheirKeysInByteOrder) {
  const auto found = find_routes("/users/current", find_routes_limit);
  ASSERT_EQ(found.size(), 1u);
  // Compared as dumped text, so that the order of the keys counts and not only their values.
  EXPECT_EQ(route_infos_json(found).dump(),
            R"([{"capability":"orientation","methods":["GET"],"path":"/users/current","verified":true}])");
  EXPECT_EQ(route_infos_json({}).dump(), "[]");
}

}  // namespace
}  // namespace velquin::mcp
