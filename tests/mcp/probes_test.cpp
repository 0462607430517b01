// The response-shape probes: the compiled-in document, the reader's strictness, the path walker, the
// verdict on one answer and the summary of a run.
#include <gtest/gtest.h>

#include <string>

#include "mcp/routes/probes.hpp"

namespace velquin::mcp {
namespace {

using nlohmann::json;

// Pins the built-in probe list record by record and in order, so an added, dropped, moved or
// edited probe fails here and the table below has to change together with the document.
TEST(Fingerprints, HoldTheTenProbes) {
  const auto& probes = load_fingerprints().probes;
  using Checks = std::vector<FieldCheck>;
  using Params = std::map<std::string, std::string>;
  // Params are held in a map sorted by key, so the order in which pairs are written here or in the
  // document plays no part in the comparison.
  const Params page5 = {{"currentPage", "1"}, {"pageSize", "5"}};
  const Params page5_all = {{"currentPage", "1"}, {"pageSize", "5"}, {"view", "all"}};
  const Checks total_items = {{"total", FieldKind::number}, {"items", FieldKind::array}};
  // The values follow the member order of Probe: capability, path, shape, confirmed, envelope
  // checks, element checks, params. The last three may all be empty braces, so a list put in the
  // wrong place can still compile and shows up only as a failed comparison.
  const std::vector<Probe> expected = {
      {"orientation", "/users/current", ProbeShape::object, true, {{"email", FieldKind::string}}, {}, {}},
      {"orientation", "/laboratories", ProbeShape::array, false, {}, {}, {}},
      {"projects", "/my-experiments", ProbeShape::object, true, {{"experiments", FieldKind::array}},
       {{"experiments/0/component", FieldKind::string}}, {}},
      {"projects", "/projects", ProbeShape::array, false, {}, {}, {}},
      {"projects", "/data-sources", ProbeShape::array, true, {}, {}, {}},
      {"environments", "/analysis/environments", ProbeShape::envelope, true, total_items,
       {{"items/0/name", FieldKind::string}}, page5_all},
      {"templates", "/analysis/job-templates", ProbeShape::envelope, true, total_items,
       {{"items/0/name", FieldKind::string}}, page5_all},
      {"jobs", "/analysis/jobs", ProbeShape::envelope, true, total_items, {{"items/0/id", FieldKind::string}}, page5},
      {"jobs", "/analysis/overview", ProbeShape::envelope, true, {{"total", FieldKind::number}}, {}, page5},
      {"sessions", "/analysis/sessions", ProbeShape::envelope, true, {{"total", FieldKind::number}}, {}, page5},
  };
  // Has to stop the test, not just note a failure: with an eleventh probe the loop would read past
  // the end of expected, and with nine it would compare a prefix and pass.
  ASSERT_EQ(probes.size(), 10u);
  for (std::size_t i = 0; i < probes.size(); ++i) EXPECT_EQ(probes[i], expected[i]) << probes[i].path;
  // Both calls must give the same object, not merely equal ones. probe_for relies on this kind of
  // lasting storage when it hands out a reference to a probe.
  EXPECT_EQ(&load_fingerprints(), &load_fingerprints());
}

// Capability, path and shape are enough for a probe. Keys the reader doesn't know are passed over
// at the top level and inside a probe, whatever their value: an array, a number, an object or
// null.
TEST(FingerprintsReader, ReadsDefaultsAndSkipsUnknownKeys) {
  const auto parsed = parse_fingerprints(R"({"_comment":["x"],"other":1,"probes":[
      {"capability":"jobs","path":"/p","shape":"envelope","note":{"any":"thing"},"extra":null,
       "params":{"b":"2","a":"1"}}]})");
  // Reading through parsed without a value would be undefined, so the test ends here on failure.
  // The error text is only evaluated in that case.
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->probes.size(), 1u);
  const auto& probe = parsed->probes[0];
  // A probe that says nothing counts as unconfirmed. This matters later, because
  // summarize_preflight ignores a changed verdict on an unconfirmed probe.
  EXPECT_FALSE(probe.confirmed);
  EXPECT_TRUE(probe.envelope.empty());
  EXPECT_TRUE(probe.element.empty());
  EXPECT_EQ(probe.params, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

// Known keys are read strictly: a missing required field, a wrong type, an unknown shape or kind
// name and a repeated key each refuse the whole document. Names are case-sensitive, so "Object"
// fails where "object" passes. Repeats are refused at all three levels: the root, a probe and a
// single check. A plain nlohmann parse would accept those and keep one value.
TEST(FingerprintsReader, RefusesBrokenDocuments) {
  // A complete probe body without its braces, so that a case can append one more field and that
  // field is the only thing wrong with the document.
  const std::string good = R"("capability":"jobs","path":"/p","shape":"object")";
  const std::string documents[] = {
      "",
      "[]",
      R"({})",
      R"({"probes":{}})",
      R"({"probes":[1]})",
      R"({"probes":[{"path":"/p","shape":"object"}]})",
      R"({"probes":[{"capability":"jobs","shape":"object"}]})",
      R"({"probes":[{"capability":"jobs","path":"/p"}]})",
      R"({"probes":[{"capability":"jobs","path":"/p","shape":"Object"}]})",
      R"({"probes":[{"capability":"jobs","path":"/p","shape":"list"}]})",
      R"({"probes":[{"capability":1,"path":"/p","shape":"object"}]})",
      "{\"probes\":[{" + good + R"(,"confirmed":"yes"}]})",
      "{\"probes\":[{" + good + R"(,"confirmed":null}]})",
      "{\"probes\":[{" + good + R"(,"envelope":{}}]})",
      "{\"probes\":[{" + good + R"(,"envelope":[{"at":"x"}]}]})",
      "{\"probes\":[{" + good + R"(,"envelope":[{"kind":"string"}]}]})",
      "{\"probes\":[{" + good + R"(,"element":[{"at":"x","kind":"integer"}]}]})",
      "{\"probes\":[{" + good + R"(,"params":{"a":1}}]})",
      "{\"probes\":[{" + good + R"(,"params":[]}]})",
      "{\"probes\":[{" + good + R"(,"path":"/q"}]})",
      "{\"probes\":[{" + good + R"(,"envelope":[{"at":"x","kind":"string","at":"y"}]}]})",
      R"({"probes":[],"probes":[]})",
  };
  for (const auto& document : documents) EXPECT_FALSE(parse_fingerprints(document).has_value()) << document;
}

// A path is split at each slash, and a segment is a key in an object or an index in an array.
// Nothing found gives a null pointer, which is different from finding a JSON null.
TEST(FieldPath, WalksObjectsAndArrays) {
  const json answer = json::parse(R"({"items":[{"name":"a","n":1},{"name":"b"}],"Email":"x","":{"":3},
                                      "deep":{"list":[[10,20]]},"nil":null,"text":"abc"})");
  struct Case {
    std::string_view path;
    // Empty means the walk must fail, while json(nullptr) means it must succeed and land on a null
    // value, as the "nil" case does.
    std::optional<json> found;
  };
  // An index may carry one plus sign and leading zeros, so "+01" is 1, but a minus, a blank, an
  // empty segment or hex is refused. 18446744073709551616 is 2^64 and must not wrap round to 0;
  // one less fits in 64 bits but lies outside the array. An empty path is one empty segment and
  // finds the value under the key "", while "/" is two of them and goes on to the 3.
  const Case cases[] = {
      {"items/0/name", json("a")},
      {"items/1/name", json("b")},
      {"items/+0/name", json("a")},
      {"items/00/name", json("a")},
      {"items/+01/name", json("b")},
      {"items/2/name", std::nullopt},
      {"items/-0/name", std::nullopt},
      {"items/ 0/name", std::nullopt},
      {"items//name", std::nullopt},
      {"items/+/name", std::nullopt},
      {"items/++0/name", std::nullopt},
      {"items/0x0/name", std::nullopt},
      {"items/18446744073709551616/name", std::nullopt},
      {"items/18446744073709551615", std::nullopt},
      {"items/0/missing", std::nullopt},
      {"email", std::nullopt},
      {"Email", json("x")},
      {"", json::parse(R"({"":3})")},
      {"/", json(3)},
      {"deep/list/0/1", json(20)},
      {"nil", json(nullptr)},
      {"nil/x", std::nullopt},
      {"text/0", std::nullopt},
      {"items/0/n/0", std::nullopt},
  };
  for (const auto& c : cases) {
    const json* found = walk_field_path(answer, c.path);
    // The pointer is asserted before it is dereferenced, so a failed walk ends the test instead of
    // crashing it.
    if (c.found) {
      ASSERT_NE(found, nullptr) << c.path;
      EXPECT_EQ(*found, *c.found) << c.path;
    } else {
      EXPECT_EQ(found, nullptr) << c.path;
    }
  }
  // The answer may itself be an array, in which case the very first segment is the index.
  const json array = json::parse(R"([{"name":"first"}])");
  ASSERT_NE(walk_field_path(array, "0/name"), nullptr);
  EXPECT_EQ(*walk_field_path(array, "0/name"), "first");
}

// Tells an empty list, which leaves nothing to check, from one that isn't there. judge_probe turns
// the first into skipped and the second into changed.
TEST(FieldPath, FindsTheElementCollection) {
  struct Case {
    std::string_view answer, path;
    CollectionState state;
  };
  // The collection is what stands before the first "/0/". For "a/items/0/x/0/y" that is a/items,
  // which is empty; cutting at the last "/0/" would give a/items/0/x and a wrong missing.
  // "items/1/name" has no "/0/", so the answer itself is taken, and as an object it counts as
  // missing. Anything but an array is missing too.
  const Case cases[] = {
      {R"({"items":[1]})", "items/0/name", CollectionState::non_empty},
      {R"({"items":[]})", "items/0/name", CollectionState::empty},
      {R"({"items":{}})", "items/0/name", CollectionState::missing},
      {R"({})", "items/0/name", CollectionState::missing},
      {R"({"a":{"items":[]}})", "a/items/0/x/0/y", CollectionState::empty},
      {R"([{"name":1}])", "0/name", CollectionState::non_empty},  // no "/0/": the answer itself
      {R"([])", "0/name", CollectionState::empty},
      {R"({"items":[1]})", "items/1/name", CollectionState::missing},
  };
  for (const auto& c : cases)
    EXPECT_EQ(element_collection_state(json::parse(c.answer), c.path), c.state) << c.answer << " " << c.path;
}

// Returns a reference into the loaded document, so the cases below are judged against the real
// probes and not copies that could drift from them. Paths are unique in that document, so the
// first match is the only one.
const Probe& probe_for(std::string_view path) {
  for (const auto& probe : load_fingerprints().probes)
    if (probe.path == path) return probe;
  // A mistyped path in a case table fails the test with its name, as GoogleTest reports the
  // exception.
  throw std::logic_error("no probe for " + std::string(path));
}

// The status is judged first and the body only counts from 200 to 299. After that come the shape,
// the envelope checks and last the element checks, and the first failure decides.
TEST(JudgeProbe, GivesTheFirstVerdictThatApplies) {
  struct Case {
    std::string_view path;
    std::uint16_t status;
    std::string_view answer;
    ProbeVerdict verdict;
  };
  // A 300 with a perfect body is still unreachable. For /analysis/jobs, a total of "2" beside
  // empty items is changed, not skipped, because the envelope fails before the collection is
  // looked at. /analysis/overview lists only total, yet {"total":2} is changed: the envelope shape
  // itself asks for items. Empty items are ok for sessions, which has no element checks, but
  // skipped for jobs, which has one.
  const Case cases[] = {
      {"/users/current", 200, R"({"email":"a@b.c"})", ProbeVerdict::ok},
      {"/users/current", 200, R"({"email":null})", ProbeVerdict::changed},
      {"/users/current", 200, R"({"email":5})", ProbeVerdict::changed},
      {"/users/current", 200, R"({})", ProbeVerdict::changed},
      {"/users/current", 200, "null", ProbeVerdict::changed},
      {"/users/current", 204, R"({"email":"a"})", ProbeVerdict::ok},
      {"/users/current", 401, "null", ProbeVerdict::forbidden},
      {"/users/current", 403, "null", ProbeVerdict::forbidden},
      {"/users/current", 404, "null", ProbeVerdict::gone},
      {"/users/current", 405, "null", ProbeVerdict::gone},
      {"/users/current", 402, "null", ProbeVerdict::unreachable},
      {"/users/current", 429, "null", ProbeVerdict::unreachable},
      {"/users/current", 500, "null", ProbeVerdict::unreachable},
      {"/users/current", 0, "null", ProbeVerdict::unreachable},
      {"/users/current", 199, "null", ProbeVerdict::unreachable},
      {"/users/current", 300, R"({"email":"a"})", ProbeVerdict::unreachable},
      {"/laboratories", 200, "[]", ProbeVerdict::ok},
      {"/laboratories", 200, "{}", ProbeVerdict::changed},
      {"/analysis/jobs", 200, R"({"total":2,"items":[{"id":"j1"}]})", ProbeVerdict::ok},
      {"/analysis/jobs", 200, R"({"total":2.5,"items":[{"id":"j1"}]})", ProbeVerdict::ok},
      {"/analysis/jobs", 200, R"({"total":2,"items":[{"id":7}]})", ProbeVerdict::changed},
      {"/analysis/jobs", 200, R"({"total":2,"items":[]})", ProbeVerdict::skipped},
      {"/analysis/jobs", 200, R"({"total":"2","items":[]})", ProbeVerdict::changed},
      {"/analysis/jobs", 200, R"({"total":2})", ProbeVerdict::changed},
      {"/analysis/jobs", 200, R"({"total":2,"items":{}})", ProbeVerdict::changed},
      {"/analysis/overview", 200, R"({"total":2,"items":[]})", ProbeVerdict::ok},
      {"/analysis/overview", 200, R"({"total":2})", ProbeVerdict::changed},
      {"/analysis/sessions", 200, R"({"total":0,"items":[]})", ProbeVerdict::ok},
      {"/my-experiments", 200, R"({"experiments":[{"component":"c"}]})", ProbeVerdict::ok},
      {"/my-experiments", 200, R"({"experiments":[]})", ProbeVerdict::skipped},
      {"/my-experiments", 200, R"({"experiments":[{"component":true}]})", ProbeVerdict::changed},
      {"/my-experiments", 200, R"({"experiments":[{}]})", ProbeVerdict::changed},
      {"/my-experiments", 200, R"({"experiments":{}})", ProbeVerdict::changed},
  };
  for (const auto& c : cases)
    EXPECT_EQ(judge_probe(probe_for(c.path), c.status, json::parse(c.answer)), c.verdict)
        << c.path << " " << c.status << " " << c.answer;

  // Element checks are walked from the answer; the collection is the one of the first check.
  const Probe on_array{"x", "/x", ProbeShape::array, true, {}, {{"0/name", FieldKind::string}}, {}};
  // "0/name" has no "/0/" in it, so the answer itself is the collection, and an empty array gives
  // skipped instead of changed.
  EXPECT_EQ(judge_probe(on_array, 200, json::parse(R"([{"name":"n"}])")), ProbeVerdict::ok);
  EXPECT_EQ(judge_probe(on_array, 200, json::parse("[]")), ProbeVerdict::skipped);
  const Probe two_checks{"x", "/x", ProbeShape::envelope, true, {},
                         {{"items/0/a", FieldKind::object}, {"items/0/b", FieldKind::boolean}}, {}};
  // Every element check has to hold: 0 is a number, not a boolean, so the second answer fails
  // although its first check passes. Neither answer has a total, so the envelope shape alone
  // doesn't demand one.
  EXPECT_EQ(judge_probe(two_checks, 200, json::parse(R"({"items":[{"a":{},"b":false}]})")), ProbeVerdict::ok);
  EXPECT_EQ(judge_probe(two_checks, 200, json::parse(R"({"items":[{"a":{},"b":0}]})")), ProbeVerdict::changed);
}

// Braced initialisers are evaluated from left to right, so the path is built from capability
// before the string is moved out. Swapping the two would read a moved-from string. Results count
// as confirmed unless a case says otherwise.
ProbeResult result(std::string capability, ProbeVerdict verdict, bool confirmed = true) {
  return {"/" + capability, std::move(capability), verdict, confirmed};
}

// A capability is degraded by gone, confirmed or not, and by changed only when confirmed. The core
// fails when orientation is degraded or when a large enough share of the results is gone.
TEST(SummarizePreflight, DegradesAndFailsTheCore) {
  using V = ProbeVerdict;
  struct Case {
    std::string_view name;
    std::vector<ProbeResult> results;
    std::vector<std::string> degraded;
    bool core_failed;
  };
  // The results that aren't gone belong to orientation and are ok, so a core failure in these two
  // cases can only come from the share of gone results.
  std::vector<ProbeResult> eight_gone, seven_gone;
  for (int i = 0; i < 10; ++i) {
    eight_gone.push_back(result(i < 8 ? "jobs" : "orientation", i < 8 ? V::gone : V::ok));
    seven_gone.push_back(result(i < 7 ? "jobs" : "orientation", i < 7 ? V::gone : V::ok));
  }
  // Eight of ten and four of five fail the core and seven of ten doesn't, so 80 percent is enough
  // and 70 is not. In "once each, in order" all three results degrade something but only one is
  // gone, a third, so changed doesn't count towards the share. With no results nothing fails.
  const Case cases[] = {
      {"empty", {}, {}, false},
      {"all fine",
       {result("jobs", V::ok), result("jobs", V::skipped), result("x", V::forbidden), result("y", V::unreachable)},
       {},
       false},
      {"changed unconfirmed", {result("orientation", V::changed, false)}, {}, false},
      {"gone unconfirmed", {result("orientation", V::gone, false)}, {"orientation"}, true},
      {"changed confirmed orientation", {result("orientation", V::changed)}, {"orientation"}, true},
      {"once each, in order",
       {result("jobs", V::changed), result("projects", V::gone), result("jobs", V::changed)},
       {"jobs", "projects"},
       false},
      {"eight of ten gone", eight_gone, {"jobs"}, true},
      {"seven of ten gone", seven_gone, {"jobs"}, false},
      {"one of one gone", {result("jobs", V::gone)}, {"jobs"}, true},
      {"four of five gone",
       {result("a", V::gone), result("b", V::gone), result("c", V::gone), result("d", V::gone), result("e", V::ok)},
       {"a", "b", "c", "d"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto summary = summarize_preflight(c.results);
    EXPECT_EQ(summary.results, c.results);
    EXPECT_EQ(summary.degraded, c.degraded);
    EXPECT_EQ(summary.core_failed, c.core_failed);
    // Holds for every case here, even for the one that mixes forbidden and unreachable results
    // with good ones.
    EXPECT_FALSE(summary.inconclusive);
  }
}

}  // namespace
}  // namespace velquin::mcp
