// The activity summary: creation times read whatever their form, the window, the merge and its
// order, and the answer when a listing fails.
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "mcp/tools/workflows.hpp"
#include "run_sync.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/fake_tessara/web_app.hpp"

namespace velquin::mcp {
namespace {

using nlohmann::json;
using testing::run_sync;

// A zone suffix and a fraction of a second do not change the result: 10:20:30 with Z, with
// .999+02:00 and with -05:00 all give the same instant. The clock digits count as if they were
// UTC.
TEST(ActivityTime, ParseTable) {
  constexpr std::int64_t march_first = 1'772'323'200'000;  // 2026-03-01T00:00:00Z
  // 10:20:30 is 37,230 seconds after midnight, so this is march_first plus 37,230,000.
  constexpr std::int64_t at_10_20_30 = 1'772'360'430'000;
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> ms;
  };
  // The date part must read as numbers, or there is no time at all; a clock part that does not
  // read counts as 0. So "T10:xx:30" is 36,000 s + 0 + 30 s, giving march_first + 36,030,000.
  // Months and days out of range roll over instead of failing, and a fourth date part, as in
  // "2026-03-01-07", is ignored. Instants before 1970 give no value, while 0 itself is a valid
  // instant and must not be taken for a missing one.
  const Case cases[] = {
      {"2026-03-01T10:20:30Z", at_10_20_30},
      {"2026-03-01T10:20:30.999+02:00", at_10_20_30},
      {"2026-03-01T10:20:30-05:00", at_10_20_30},
      {"2026-03-01", march_first},
      {"2026-03-01 10:20:30", std::nullopt},
      {"2026-03-01t10:20:30", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"1970-01-01T00:00:00Z", 0},
      {"2026-02-30", 1'772'409'600'000},  // the same as 2026-03-02
      {"2026-03-02", 1'772'409'600'000},
      {"2026-13-01", 1'798'761'600'000},  // the same as 2027-01-01
      {"2027-01-01", 1'798'761'600'000},
      {"2026-00-01", 1'764'547'200'000},  // December of the year before
      {"2025-12-01", 1'764'547'200'000},
      {"2026-03-01T10", march_first + 36'000'000},
      {"2026-03-01T10:xx:30", march_first + 36'030'000},
      {"2026-03-01T:20", march_first + 1'200'000},
      {"2026-03-01T10:20:xx", march_first + 37'200'000},
      {"2026-03-01T10:20:99999999999999999999", march_first + 37'200'000},  // seconds beyond 64 bits: 0
      {"2026-03-01T-1:00:00", march_first - 3'600'000},
      {"+2026-+03-+01", march_first},
      {"2026-03-01-07", march_first},
      {"2026-03", std::nullopt},
      {"2026-03-x1", std::nullopt},
      {"2026--03-01", std::nullopt},
      {"+-2026-03-01", std::nullopt},
      {"2026-03-01x", std::nullopt},
      {"", std::nullopt},
      {"T10:00:00", std::nullopt},
      {"99999999999999999999-01-01", std::nullopt},  // a year beyond 64 bits
      // Years far beyond any calendar: the arithmetic wraps instead of overflowing.
      {"9223372036854775807-12-31T23:59:59", std::nullopt},
      {"-9223372036854775808-01-01", std::nullopt},
      {"292277026-01-01", 9'223'309'912'982'400'000},
      {"1970-01-01T00:00:9223372036854775807", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_activity_time(c.text), c.ms) << c.text;
  // A wrapped result may fall on either side of zero; it is never an overflow.
  (void)parse_activity_time("9223372036854775807-9223372036854775807-9223372036854775807T9223372036854775807:"
                            "9223372036854775807:9223372036854775807");
}

// The argument counts when it is a JSON integer of zero or more; the other forms in the table give
// the default of 30. Zero is a real window, not a missing argument. The value is cut to 32 bits:
// 4294967297 is 2^32 + 1 and becomes 1. JSON text 1e2 parses as a floating-point number, so it
// falls to the default although its value is whole.
TEST(ActivityDays, TheArgument) {
  struct Case {
    const char* what;
    json arguments;
    std::uint32_t days;
  };
  const Case cases[] = {
      {"absent", json::object(), 30},
      {"-1", json{{"days", -1}}, 30},
      {"7.5", json{{"days", 7.5}}, 30},
      {"\"7\"", json{{"days", "7"}}, 30},
      {"null", json{{"days", nullptr}}, 30},
      {"7", json{{"days", 7}}, 7},
      {"0", json{{"days", 0}}, 0},
      {"4294967297", json{{"days", 4'294'967'297ull}}, 1},
      {"1e2 (an exponent)", json::parse(R"({"days":1e2})"), 30},
      {"not an object", json::array({7}), 30},
      {"no arguments", json(nullptr), 30},
  };
  for (const auto& c : cases) EXPECT_EQ(activity_days_argument(c.arguments), c.days) << c.what;
}

// A malformed literal throws here, so a mistake in a test's JSON ends that test instead of passing
// for an empty listing.
ApiResult ok(std::string_view text) { return json::parse(text); }
// The hint is filled so that the comparisons below show it missing from the summary, which passes
// on just the message.
ApiResult failed(ErrorKind kind, std::string message) {
  return std::unexpected(McpError{kind, std::nullopt, false, std::move(message), "a hint that is left out"});
}

// A fixed now keeps the window independent of the day the tests run. With 30 days the window opens
// at 2026-01-30T10:20:30Z.
const std::int64_t kNow = 1'772'360'430'000;  // 2026-03-01T10:20:30Z

TEST(ActivitySummary, OneFailingListingAnUndatedRecordAndAnIdThatIsNoText) {
  // Of six entries five remain: job-old lies before the window. The numeric id 17 is dropped while
  // its record stays. For job-9 the null triggerer still takes precedence over the owner, so
  // nobody is named. For job-8 created_at takes precedence over createdAt; by its 1999 date it
  // would have been left out. For job-7 the owner's name is not text, so the email stands in.
  const auto jobs = ok(R"({"total": 120, "items": [
      {"id": 17, "name": "segment", "status": "done", "createdAt": "2026-02-28T09:00:00Z",
       "triggerer": {"fullName": "Ada Lovelace", "email": "ada@example.org"}},
      {"id": "job-9", "type": "batch", "state": "queued", "triggerer": null, "owner": "x"},
      {"id": "job-old", "createdAt": "2025-01-01T00:00:00Z"},
      {"id": "job-8", "created_at": "2026-03-01T10:00:00Z", "createdAt": "1999-01-01", "owner": "bob"},
      "a plain text",
      {"id": "job-7", "createdAt": "2026-03-01T09:00:00+05:00", "owner": {"name": 5, "email": "eve@example.org"}}
    ]})");
  const auto sessions = failed(ErrorKind::AUTH_EXPIRED, "Tessara refused that request for this sign-in.");
  const json summary = build_activity_summary(jobs, sessions, 30, 50, kNow);
  // Dated records come first, newest first, then the undated ones in listing order: job-9 and the
  // empty object that the plain text became. Those two make up undated_kept. The total of 120 is
  // the listing's own number, not a count of the records shown.
  const json expected = json::parse(R"({
    "activity": [
      {"created_at": "2026-03-01T10:00:00Z", "id": "job-8", "triggered_by": "bob"},
      {"created_at": "2026-03-01T09:00:00+05:00", "id": "job-7", "triggered_by": "eve@example.org"},
      {"created_at": "2026-02-28T09:00:00Z", "name": "segment", "status": "done", "triggered_by": "Ada Lovelace"},
      {"id": "job-9", "state": "queued", "type": "batch"},
      {}
    ],
    "note": "Up to 50 most-recent per stream, filtered to the last 30 days by created_at. `totals` is the full count on Tessara; if it exceeds what was returned, older activity is not listed here \u2014 page /analysis/jobs directly for it.",
    "returned": 5,
    "totals": {"jobs": 120},
    "unavailable": {"sessions": "Tessara refused that request for this sign-in."},
    "undated_kept": 2,
    "window_days": 30
  })");
  // Comparing the whole object also catches a key that should not be there.
  EXPECT_EQ(summary, expected);
  // Keys in ascending byte order, as every object of a tool answer.
  EXPECT_EQ(summary.dump().substr(0, 12), R"({"activity":)");
}

TEST(ActivitySummary, BareListsTotalsAndTheWindow) {
  const auto jobs = ok(R"({"total": 3, "items": [{"id": "j1", "createdAt": "2026-03-01T10:20:30Z"},
                                                  {"id": "j0", "createdAt": "2026-03-01T10:20:29Z"}]})");
  const auto sessions = ok(R"([{"id": "s1", "created_at": "2026-03-01T10:20:30Z"}, {"id": "s2"}, 7])");
  // With days 0 the window opens exactly at kNow. The record j1, dated that very second, stays and
  // j0, one second older, goes; s1, s2 and the bare number 7 bring the count to 4.
  const json today = build_activity_summary(jobs, sessions, 0, 50, kNow);
  EXPECT_EQ(today["totals"], (json{{"jobs", 3}})) << "a bare list has no total";
  EXPECT_EQ(today["returned"], 4) << "days 0 keeps what is dated now or later, and the undated";
  EXPECT_EQ(today["activity"][0]["id"], "j1");
  EXPECT_EQ(today["activity"][1]["id"], "s1") << "equal times keep jobs before sessions";
  EXPECT_EQ(today["undated_kept"], 2);
  // The key is left out when both listings answer, not given as an empty object.
  EXPECT_FALSE(today.contains("unavailable"));

  // The wider window lets j0 back in, which makes five.
  const json all = build_activity_summary(jobs, sessions, 30, 50, kNow);
  EXPECT_EQ(all["returned"], 5);
}

TEST(ActivitySummary, BothListingsFailing) {
  const json summary = build_activity_summary(failed(ErrorKind::TIMEOUT, "Tessara did not answer in time."),
                                              failed(ErrorKind::OFFLINE, "Could not reach Tessara."), 7, 50, kNow);
  // With nothing to show, the list and the totals are still present as an empty array and an empty
  // object, so a reader of the answer need not test for them. The count of undated records, in
  // contrast, is left out when it is zero.
  EXPECT_EQ(summary["activity"], json::array());
  EXPECT_EQ(summary["returned"], 0);
  EXPECT_EQ(summary["totals"], json::object());
  EXPECT_EQ(summary["unavailable"],
            (json{{"jobs", "Tessara did not answer in time."}, {"sessions", "Could not reach Tessara."}}));
  EXPECT_FALSE(summary.contains("undated_kept"));
  EXPECT_EQ(summary["window_days"], 7);
}

TEST(ActivitySummary, ShapesWithoutRecords) {
  // A successful answer of an unexpected shape counts as no records, not as a failure. A total
  // must be a whole number of zero or more: -1 and 1.5 are left out of the totals.
  for (const char* body : {"null", R"({"total": -1})", R"({"items": {"a": 1}})", R"("text")", R"({"total": 1.5})"}) {
    const json summary = build_activity_summary(ok(body), ok("[]"), 30, 50, kNow);
    EXPECT_EQ(summary["returned"], 0) << body;
    EXPECT_EQ(summary["totals"], json::object()) << body;
  }
}

TEST(ActivitySummary, OrderIsByTextNotByInstant) {
  // The pair b and c decides this test. Both read as the same instant, and b is listed first, so a
  // stable sort by instant would keep b ahead; by text, descending, c comes first because it is
  // b's text plus one more character.
  const auto jobs = ok(R"([{"id": "a", "createdAt": "2026-03-01T09:00:00+05:00"},
                           {"id": "b", "createdAt": "2026-03-01T10:00:00Z"},
                           {"id": "c", "createdAt": "2026-03-01T10:00:00Z0"}])");
  const json summary = build_activity_summary(jobs, ok("[]"), 30, 50, kNow);
  std::vector<std::string> ids;
  for (const auto& record : summary["activity"]) ids.push_back(record["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "a"})) << "the longer text after its prefix, greater first";
}

// Both reads run at once against the fake web app; one page of 50 each.
TEST(ActivitySummary, TwoReadsAtOnceOnePageEach) {
  test_support::TempDir dir;
  fake::FakeWebApp web;
  InternalApi api;
  api.base = web.api_base();
  api.extra_ca_file = fake::write_certificate(web.certificate(), dir.path()).string();
  fw::Runtime runtime(2);
  api.runtime = &runtime;
  // Both answers are held until both reads have arrived: read one after the other, the second
  // would never come while the first waits.
  std::promise<void> release;
  // Both replies share one future, so a single set_value lets them go together.
  const auto held = release.get_future().share();
  web.api_reply("/analysis/jobs", fake::Reply{.status = 200, .body = R"({"total":1,"items":[]})", .held = held});
  web.api_reply("/analysis/sessions", fake::Reply{.status = 503, .held = held});
  const SessionToken token{"t", "s", 0, 0};
  // The summary blocks until both answers are in, so it runs on another thread while this one
  // watches the requests arrive and releases them.
  auto read = std::async(std::launch::async, [&] { return testing::run_on(runtime, activity_summary(api, token, 30, 500)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (web.api_requests().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A fatal check would return here with the answers still held, and the destructor of read would
  // wait for them. This one lets the test go on to the release.
  EXPECT_EQ(web.api_requests().size(), 2u) << "one after the other";
  release.set_value();
  const json summary = read.get();
  EXPECT_EQ(summary["unavailable"], (json{{"sessions", "Tessara returned a server error."}}));
  EXPECT_EQ(summary["totals"], (json{{"jobs", 1}}));
  const auto sent = web.api_requests();
  // Counted again after the summary is complete: no further page was asked for.
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& request : sent) EXPECT_EQ(request.query, "currentPage=1&pageSize=100") << "the limit brought to 100";
}

}  // namespace
}  // namespace velquin::mcp
