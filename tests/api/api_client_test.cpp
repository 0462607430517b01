// The two project reads against the fake Tessara: every status row with its exact error record,
// the request as sent, time-outs, a closed port and keys that cannot stand in a header.
#include <optional>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "tests/fake_tessara/fake_tessara.hpp"
#include "tests/core/key_fixture.hpp"

namespace velquin::testing {
namespace {

using fake::FakeTessara;
using fake::Reply;
using fake::json_reply;

// Stored as the API key by the fixture and compared with the Authorization header later, so both
// sides follow a change made here.
constexpr std::string_view key = "lab.key-0042";

// Each test gets a fresh fixture, so replies, the stored key and time-outs changed in one test do
// not reach the next.
class ProjectReads : public KeyHome {
 protected:
  // The base set-up has to come first, because `state` is dereferenced right after it.
  void SetUp() override {
    KeyHome::SetUp();
    lock_app_state(*state)->api_key = std::string(key);
  }

  // The answer as the front end receives it: the value, or the rejection's McpError object.
  std::string active() {
    // The result has two layers: the outer one holds a value or an error, the inner one may be
    // empty when there is no active project. An empty inner value becomes the text "null", while a
    // project id is dumped as JSON and so keeps its quotes.
    auto result = get_active_experiment(*state, fake.api_base(), settings);
    if (!result) return mcp_error_json(result.error()).dump();
    return *result ? nlohmann::json(**result).dump() : "null";
  }
  // Gives success and failure as one string, as active() does, so that a table row can compare
  // either with a single expected text.
  std::string details(std::string_view id) {
    auto result = get_experiment_details(*state, id, fake.api_base(), settings);
    if (!result) return mcp_error_json(result.error()).dump();
    return experiment_details_json(*result).dump();
  }

  FakeTessara fake;
  // Passed anew on every call, so a test can shorten or lengthen total_timeout before it asks.
  ApiClientSettings settings{std::chrono::seconds(10), std::chrono::seconds(10)};
};

// `answer` is the exact JSON text, field order included, and `log` is the whole list of messages,
// so an empty list demands that nothing was logged.
struct Row {
  unsigned status;
  std::string body;
  std::string answer;
  std::vector<std::string> log;  // uploader.log messages
};

// The tail of a record without its opening brace: each row puts its own kind and http_status in
// front, which lets 401 and 403 share this text.
const std::string key_rejected =
    R"("retryable":false,"message":"Invalid or expired API key. Check the key and try again.","hint":"A laboratory key can only be re-minted by a laboratory manager."})";
// A complete record, unlike the tails around it, because the rows use it for status 403 alone.
const std::string route_gone_403 =
    R"({"kind":"ROUTE_GONE","http_status":403,"retryable":false,"message":"This version of the uploader is out of date and no longer matches the Tessara API. Install the latest uploader, then click Validate again.","hint":"Install a newer version of the uploader."})";
// Also a tail, shared by the 500 and 503 rows, which differ only in http_status.
const std::string no_active_project =
    R"("retryable":false,"message":"The server could not determine an active project for this lab. Set an active project in the Velquin quaydeck, then click Validate again."})";

TEST_F(ProjectReads, ActiveProjectStatusRows) {
  // A blank body, an empty JSON string, null and 404 all mean no active project and log nothing.
  // The 500 and 503 rows log the status alone, while the other logged rows add the trimmed body,
  // so "  bad key  " is logged as "bad key" and an empty body leaves the colon and blank at the
  // end. The two 403 rows differ by letter case: only the exact "Missing Authentication Token"
  // means the route is gone, and the lower-case text counts as a rejected key.
  const std::vector<Row> rows = {
      {200, " \"QMEU:2026:00042\"\r\n", R"("QMEU:2026:00042")", {}},
      {200, "", "null", {}},
      {200, " \n\t", "null", {}},
      {200, "\"\"", "null", {}},
      {200, "null", "null", {}},
      {201, "\"QMEU:2026:00001\"", R"("QMEU:2026:00001")", {}},
      {204, "",
       R"({"kind":"PAUSED","http_status":204,"retryable":false,"message":"Uploads are paused for this lab. Resume the upload location in Tessara, then click Validate again."})",
       {}},
      {404, "{\"message\":\"none\"}", "null", {}},
      {503, "down", R"({"kind":"NOT_FOUND","http_status":503,)" + no_active_project, {"get_active_experiment: HTTP 503"}},
      {500, "", R"({"kind":"NOT_FOUND","http_status":500,)" + no_active_project, {"get_active_experiment: HTTP 500"}},
      {401, "  bad key  ", R"({"kind":"KEY_REJECTED","http_status":401,)" + key_rejected,
       {"get_active_experiment: HTTP 401: bad key"}},
      {403, R"({"message":"Missing Authentication Token"})", route_gone_403,
       {R"(get_active_experiment: HTTP 403: {"message":"Missing Authentication Token"})"}},
      {403, "missing authentication token", R"({"kind":"KEY_REJECTED","http_status":403,)" + key_rejected,
       {"get_active_experiment: HTTP 403: missing authentication token"}},
      {429, "", R"({"kind":"RATE_LIMITED","http_status":429,"retryable":true,"message":"Tessara is rate-limiting this app."})",
       {"get_active_experiment: HTTP 429: "}},
      {402, "", R"({"kind":"ROUTE_GONE","http_status":402,"retryable":false,"message":"Unexpected response from Tessara (402)."})",
       {"get_active_experiment: HTTP 402: "}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
    // The whole log is compared below, so lines left by the row before would make this one fail.
    fs::remove(uploader_log());
    fake.reply("GET", "/v0/lab/upload-location", json_reply(row.status, row.body));
    EXPECT_EQ(active(), row.answer);
    EXPECT_EQ(log_lines(), row.log);
  }
}

TEST_F(ProjectReads, ActiveProjectThatIsNoJsonStringIsUnreadable) {
  // The first body is no JSON at all without its quotes; the second is valid JSON but a number,
  // not a string.
  for (const std::string body : {"QMEU:2026:00042", "42"}) {
    SCOPED_TRACE(body);
    fake.reply("GET", "/v0/lab/upload-location", json_reply(200, body));
    auto result = get_active_experiment(*state, fake.api_base(), settings);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::ROUTE_GONE);
    // The server did answer 200, but the fault lies in the body, so the record carries no status.
    EXPECT_FALSE(result.error().http_status);
    EXPECT_EQ(result.error().message, "Tessara sent something this app could not read (active project).");
    EXPECT_TRUE(result.error().hint->ends_with(" \u2014 body: " + body)) << *result.error().hint;
    // Some detail of the fault has to stand before the dash, not just the quoted body.
    EXPECT_FALSE(result.error().hint->starts_with(" \u2014"));
  }
}

// Answers nested deeper than the reader's limit are refused as unreadable, whatever their shape.
TEST_F(ProjectReads, AnswersNestedTooDeepAreUnreadable) {
  // The column follows from the body below: 14 characters come before the first bracket, so the
  // 128th bracket stands at column 142. The outer object is level 1, which makes that bracket
  // level 129, the first beyond the limit.
  const std::string too_deep = "[json.exception.parse_error.101] parse error at line 1, column 142: syntax error while "
                               "parsing value - nested deeper than 128 levels \u2014 body: ";
  // The nesting sits under a key the details do not use, so even a value that would be dropped
  // counts towards the limit.
  const std::string deep = R"({"id":"a","x":)" + std::string(128, '[') + std::string(128, ']') + "}";
  fake.reply("GET", "/v0/projects/*", json_reply(200, deep));
  auto details = get_experiment_details(*state, "QMEU:2026:00042", fake.api_base(), settings);
  ASSERT_FALSE(details);
  EXPECT_EQ(details.error().message, "Tessara sent something this app could not read (project details).");
  EXPECT_TRUE(details.error().hint->starts_with(too_deep)) << *details.error().hint;

  // Without an outer object the brackets alone must pass the limit: the 129th is level 129 and
  // stands at column 129.
  fake.reply("GET", "/v0/lab/upload-location", json_reply(200, std::string(129, '[') + std::string(129, ']')));
  auto active = get_active_experiment(*state, fake.api_base(), settings);
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error().message, "Tessara sent something this app could not read (active project).");
  EXPECT_TRUE(active.error().hint->starts_with(
      "[json.exception.parse_error.101] parse error at line 1, column 129: syntax error while parsing value - nested "
      "deeper than 128 levels \u2014 body: "))
      << *active.error().hint;
}

TEST_F(ProjectReads, ProjectDetailsStatusRows) {
  // The first two rows fix the shape of a success: unknown fields are dropped, the order is id,
  // title, laboratoryCode whatever the server sent, and a null or absent title or code comes out
  // as null. The error rows part from the active-project table: 503 is a retryable OFFLINE, 500 is
  // ROUTE_GONE, and 404 is an error that gets logged. Here the body is logged for 503 as well.
  const std::vector<Row> rows = {
      {200, R"({"extra":[1],"laboratoryCode":"QMEU-L1","id":"QMEU:2026:00042","title":"Sample"})",
       R"({"id":"QMEU:2026:00042","title":"Sample","laboratoryCode":"QMEU-L1"})", {}},
      {200, R"({"id":"QMEU:2026:00042","title":null})", R"({"id":"QMEU:2026:00042","title":null,"laboratoryCode":null})",
       {}},
      {503, "busy", R"({"kind":"OFFLINE","http_status":503,"retryable":true,"message":"Tessara is temporarily unavailable."})",
       {"get_experiment_details: HTTP 503: busy"}},
      {403, "Missing Authentication Token", route_gone_403,
       {"get_experiment_details: HTTP 403: Missing Authentication Token"}},
      {403, "Forbidden", R"({"kind":"KEY_REJECTED","http_status":403,)" + key_rejected,
       {"get_experiment_details: HTTP 403: Forbidden"}},
      {401, "", R"({"kind":"KEY_REJECTED","http_status":401,)" + key_rejected, {"get_experiment_details: HTTP 401: "}},
      {404, "", R"({"kind":"NOT_FOUND","http_status":404,"retryable":false,"message":"Tessara has no record of that."})",
       {"get_experiment_details: HTTP 404: "}},
      {500, "", R"({"kind":"ROUTE_GONE","http_status":500,"retryable":false,"message":"Tessara returned an error (500)."})",
       {"get_experiment_details: HTTP 500: "}},
      {429, "", R"({"kind":"RATE_LIMITED","http_status":429,"retryable":true,"message":"Tessara is rate-limiting this app."})",
       {"get_experiment_details: HTTP 429: "}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
    fs::remove(uploader_log());
    fake.reply("GET", "/v0/projects/*", json_reply(row.status, row.body));
    EXPECT_EQ(details("QMEU:2026:00042"), row.answer);
    EXPECT_EQ(log_lines(), row.log);
  }
}

TEST_F(ProjectReads, UnreadableProjectDetails) {
  // A 204 means paused for the active project, but here it is merely an empty body that cannot be
  // read. The others are an id of the wrong type, a repeated id, text that is no JSON, and an
  // array where an object is needed.
  for (const auto& [status, body] : std::vector<std::pair<unsigned, std::string>>{
           {204, ""}, {200, R"({"id":5})"}, {200, R"({"id":"a","id":"b"})"}, {200, "<html></html>"}, {200, "[]"}}) {
    SCOPED_TRACE(body);
    fake.reply("GET", "/v0/projects/*", json_reply(status, body));
    auto result = get_experiment_details(*state, "QMEU:2026:00042", fake.api_base(), settings);
    ASSERT_FALSE(result);
    EXPECT_EQ(mcp_error_json(result.error())["message"],
              "Tessara sent something this app could not read (project details).");
    EXPECT_EQ(result.error().kind, ErrorKind::ROUTE_GONE);
    // For the 204 case the body is empty, so the hint must end right after "body: ".
    EXPECT_TRUE(result.error().hint->ends_with(" \u2014 body: " + body));
  }
}

TEST_F(ProjectReads, RequestsCarryOnlyTheBearerKeyAndTheEncodedId) {
  EXPECT_EQ(active(), R"("QMEU:2026:00042")");
  // The id comes back decoded, which shows that the encoding in the request path can be undone
  // without loss.
  EXPECT_EQ(details("a/b c:d"), R"({"id":"a/b c:d","title":"Sample project","laboratoryCode":"QMEU-L1"})");
  // The answers to this call and the next are ignored; they are made for their request targets,
  // checked below.
  details("");
  details("\u00e9");
  const auto log = fake.requests();
  // An ASSERT, because the lines below index the log by position, in the order of the four calls.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].target, "/v0/lab/upload-location");
  // The slash must be encoded or it would split the id into two path segments; the blank becomes
  // %20 and the colon stays as it is.
  EXPECT_EQ(log[1].target, "/v0/projects/a%2Fb%20c:d");
  EXPECT_EQ(log[2].target, "/v0/projects/");
  // The accented letter is encoded byte by byte from its UTF-8 form, C3 A9.
  EXPECT_EQ(log[3].target, "/v0/projects/%C3%A9");
  for (const auto& request : log) {
    EXPECT_EQ(request.header("Authorization"), "Bearer " + std::string(key));
    EXPECT_FALSE(request.header("User-Agent"));
    EXPECT_FALSE(request.header("Cookie"));
  }
}

TEST_F(ProjectReads, RedirectsAreNotFollowed) {
  fake.reply("GET", "/v0/lab/upload-location",
             Reply{.status = 302, .headers = {{"Location", fake.api_base() + "/projects/x"}}});
  EXPECT_EQ(active(),
            R"({"kind":"ROUTE_GONE","http_status":302,"retryable":false,"message":"Unexpected response from Tessara (302)."})");
  // The Location points back at the same fake, so a followed redirect would show up here as a
  // second request.
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(ProjectReads, TimeOutsAndUnreachableServer) {
  const std::string timeout = R"({"kind":"TIMEOUT","retryable":true,"message":"Tessara did not answer in time."})";
  const std::string offline =
      R"({"kind":"OFFLINE","retryable":true,"message":"Could not reach Tessara from this computer.","hint":"Check this machine's network connection."})";
  // Short, so that both stalled reads end quickly; it bounds the whole exchange, the body
  // included.
  settings.total_timeout = std::chrono::milliseconds(300);
  fake.reply("GET", "/v0/lab/upload-location", Reply{.stall = fake::Stall::before_head});
  // The status 200 has already arrived when this reply stalls, yet the expected record is the same
  // TIMEOUT without http_status.
  fake.reply("GET", "/v0/projects/*", Reply{.status = 200, .body = R"({"id":"x"})", .stall = fake::Stall::after_head});
  EXPECT_EQ(active(), timeout);
  EXPECT_EQ(details("x"), timeout);

  // A refused connection has to be told apart from a slow server: it gives OFFLINE, although the
  // 300 ms time-out is still set.
  const std::string closed = "http://127.0.0.1:" + std::to_string(fake::closed_loopback_port()) + "/v0";
  EXPECT_EQ(mcp_error_json(get_active_experiment(*state, closed, settings).error()).dump(), offline);
  EXPECT_EQ(mcp_error_json(get_experiment_details(*state, "x", closed, settings).error()).dump(), offline);
}

// A server that streams without end once took the program from 162 MB to 2.26 GB before the time-out
// ended the read: the body is cut off at its limit and the read fails at once.
TEST_F(ProjectReads, AnswersBeyondTheBodyLimitAreRefusedAsTheyArrive) {
  // The figure in the hint is fixed text, while the bodies below are sized from api_body_limit, so
  // a new limit means checking both.
  const std::string too_large =
      R"({"kind":"ROUTE_GONE","retryable":false,"message":"Tessara sent something this app could not read.","hint":"The answer is larger than 32 MiB."})";
  settings.total_timeout = std::chrono::minutes(10);  // only the limit can end these reads in time
  // Half of the body comes, one byte more than the limit, and then nothing until the server stops.
  const std::string endless(2 * api_body_limit + 2, ' ');
  fake.reply("GET", "/v0/lab/upload-location", Reply{.status = 200, .body = endless, .stall = fake::Stall::after_head});
  // The size is judged before the status: a 500 with too long a body gives the same record as a
  // 200, without http_status.
  fake.reply("GET", "/v0/projects/*", Reply{.status = 500, .body = endless, .stall = fake::Stall::after_head});
  EXPECT_EQ(active(), too_large);
  EXPECT_EQ(details("x"), too_large);

  // A whole answer one byte beyond the limit is no more readable than an endless one; one at the
  // limit is read.
  fake.reply("GET", "/v0/lab/upload-location", Reply{.status = 200, .body = std::string(api_body_limit + 1, ' ')});
  EXPECT_EQ(active(), too_large);
  fake.reply("GET", "/v0/lab/upload-location", Reply{.status = 200, .body = std::string(api_body_limit, ' ')});
  // A body of blanks right at the limit is read to its end and then means no active project, as
  // any blank body does.
  EXPECT_EQ(active(), "null");
}

TEST_F(ProjectReads, NoBodyIsAwaitedForAPausedOrMissingActiveProject) {
  // If the read waited for the rest of the stalled body, this limit would turn the expected "null"
  // into a TIMEOUT record.
  settings.total_timeout = std::chrono::seconds(5);
  fake.reply("GET", "/v0/lab/upload-location", Reply{.status = 404, .body = "not all of it", .stall = fake::Stall::after_head});
  EXPECT_EQ(active(), "null");
}

TEST_F(ProjectReads, KeysThatCannotStandInAHeader) {
  const std::string rejected =
      R"({"kind":"KEY_REJECTED","retryable":false,"message":"That API key contains characters it cannot contain.","hint":"Re-copy the key from the Velquin quaydeck."})";
  struct Case {
    std::string key;
    bool sent;
  };
  // Line feed, carriage return, NUL and DEL are refused; tab and bytes beyond ASCII pass. The NUL
  // case gives its length of 7, since a plain literal would end at "lab".
  for (const auto& c : std::vector<Case>{{"lab\nkey", false}, {"lab\rkey", false}, {std::string("lab\0key", 7), false},
                                         {"lab\x7fkey", false}, {"lab\tkey", true}, {"lab-k\u00e9y", true}}) {
    SCOPED_TRACE(c.key);
    // Cleared for every key, so that the count below belongs to this case alone.
    fake.clear_requests();
    lock_app_state(*state)->api_key = c.key;
    const auto active_answer = active();
    const auto details_answer = details("x");
    // Compares two truth values, so a key that may be sent must also not produce the rejection,
    // whatever else it answers.
    EXPECT_EQ(active_answer == rejected, !c.sent);
    EXPECT_EQ(details_answer == rejected, !c.sent);
    // Two requests for a key that may be sent, one per read; none for a refused key, which shows
    // that the check comes before any connection. It is an ASSERT because the first request is
    // indexed next.
    ASSERT_EQ(fake.requests().size(), c.sent ? 2u : 0u);
    if (c.sent) {
      EXPECT_EQ(fake.requests()[0].header("Authorization"), "Bearer " + c.key);
    }
  }
  // A missing key has a record of its own, distinct from that of a key with bad characters.
  lock_app_state(*state)->api_key.reset();
  const std::string no_key =
      R"({"kind":"NO_API_KEY","retryable":false,"message":"No API key is stored.","hint":"Paste a laboratory API key in the Configuration panel."})";
  EXPECT_EQ(active(), no_key);
  EXPECT_EQ(details("x"), no_key);
}

TEST_F(ProjectReads, LoggedExcerptStopsAtTwoHundredBytesOnACharacterBoundary) {
  // 199 ASCII bytes, then a two-byte character straddling byte 200, then more.
  const std::string body = std::string(199, 'a') + "\u00e9" + std::string(99, 'b');
  // Status 418 has no row in the tables above; its body is still logged as an excerpt.
  fake.reply("GET", "/v0/projects/*", json_reply(418, body));
  details("x");
  // A cut at exactly 200 bytes would keep half of the two-byte character, so the excerpt falls
  // back to the 199 bytes before it.
  EXPECT_EQ(log_lines(), std::vector<std::string>{"get_experiment_details: HTTP 418: " + std::string(199, 'a')});
}

}  // namespace
}  // namespace velquin::testing
