// The internal API call against the fake web app over https: statuses, bodies, time limits,
// query encoding, the round-trip check, redirects and TLS.
#include <gtest/gtest.h>

#include <future>

#include "mcp/session/internal.hpp"
#include "run_sync.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/fake_tessara/web_app.hpp"

namespace velquin::mcp {
namespace {

using nlohmann::json;
using testing::run_sync;
using fake::Reply;
using fake::Stall;

// The token's text goes out as "Bearer tok-123.abc", which the header checks below compare.
const SessionToken kToken{"tok-123.abc", "user_1", 0, 0};

// Each test runs its own web app over TLS, and `api_` is set up to reach it and to accept its
// certificate. A test changes `api_` or the app's replies first and then calls `get`.
class InternalApiCall : public ::testing::Test {
 protected:
  InternalApiCall() {
    certificate_ = fake::write_certificate(web_.certificate(), dir_.path());
    api_.base = web_.api_base();
    // The app's certificate is accepted through this file alone; the TLS test takes it away to see
    // the call fail.
    api_.extra_ca_file = certificate_.string();
    // Room for a loaded machine and a sanitizer build; the tests of the time limits set short ones.
    api_.total_timeout = std::chrono::seconds(20);
    api_.connect_timeout = std::chrono::seconds(10);
  }

  // Has to be called before `get`, which uses the limits as they stand at that moment.
  void short_time_limits() {
    api_.total_timeout = std::chrono::milliseconds(1500);
    api_.connect_timeout = std::chrono::milliseconds(1000);
  }

  // Runs the coroutine to its end and returns its result, so tests read as plain calls.
  std::expected<json, McpError> get(std::string path, QueryPairs query = {}, const SessionToken& token = kToken) {
    return run_sync(call_internal_api(api_, std::move(path), std::move(query), token));
  }

  // Declared before the certificate's path and destroyed after it, so the file exists for as long
  // as `api_` names it.
  test_support::TempDir dir_;
  fake::FakeWebApp web_;
  std::filesystem::path certificate_;
  InternalApi api_;
};

TEST_F(InternalApiCall, StatusesAndBodies) {
  struct Case {
    const char* what;
    Reply reply;
    std::expected<json, McpError> expected;
  };
  // Builds the error side of the expected value. All members are compared, so a row without a hint
  // demands that there is none.
  auto error = [](ErrorKind kind, std::optional<std::uint16_t> status, bool retryable, std::string message,
                  std::optional<std::string> hint = std::nullopt) {
    return std::unexpected(McpError{kind, status, retryable, std::move(message), std::move(hint)});
  };
  const std::string gone = "Tessara no longer has /probe.";
  // The rows sit on the edges of the ranges: 200 to 299 succeed, 500 to 599 are a server error,
  // and 199 and 600 belong to neither. Only 429 and the 5xx rows may be retried. No body, an empty
  // one and one of white space all give a JSON null; the white space includes U+3000, which is
  // three bytes in UTF-8.
  const Case cases[] = {
      {"200 with JSON", fake::json_reply(200, R"({"b":1,"a":[true,null]})"), json{{"a", {true, nullptr}}, {"b", 1}}},
      {"204", Reply{.status = 204}, json(nullptr)},
      {"200 empty", Reply{.status = 200}, json(nullptr)},
      {"200 white space", Reply{.status = 200, .body = " \n\t\u3000 "}, json(nullptr)},
      {"299 a number", fake::json_reply(299, "42"), json(42)},
      {"199 is no success", fake::json_reply(199, "{}"),
       error(ErrorKind::INTERNAL, 199, false, "Unexpected response from Tessara (199).")},
      {"401", fake::json_reply(401, "{}"),
       error(ErrorKind::AUTH_EXPIRED, 401, false, "Tessara refused that request for this sign-in.",
             "The session may have lapsed, or this account may not have access.")},
      {"403", fake::json_reply(403, "{}"),
       error(ErrorKind::AUTH_EXPIRED, 403, false, "Tessara refused that request for this sign-in.",
             "The session may have lapsed, or this account may not have access.")},
      {"404", fake::json_reply(404, "{}"), error(ErrorKind::ROUTE_GONE, 404, false, gone, "This uploader may be out of date.")},
      {"405", fake::json_reply(405, "{}"), error(ErrorKind::ROUTE_GONE, 405, false, gone, "This uploader may be out of date.")},
      {"402", fake::json_reply(402, "{}"), error(ErrorKind::INTERNAL, 402, false, "Unexpected response from Tessara (402).")},
      {"418", fake::json_reply(418, "{}"), error(ErrorKind::INTERNAL, 418, false, "Unexpected response from Tessara (418).")},
      {"429", fake::json_reply(429, "{}"), error(ErrorKind::RATE_LIMITED, 429, true, "Tessara is rate-limiting this app.")},
      {"500", fake::json_reply(500, "{}"), error(ErrorKind::OFFLINE, 500, true, "Tessara returned a server error.")},
      {"503", fake::json_reply(503, "{}"), error(ErrorKind::OFFLINE, 503, true, "Tessara returned a server error.")},
      {"599", fake::json_reply(599, "{}"), error(ErrorKind::OFFLINE, 599, true, "Tessara returned a server error.")},
      {"600", fake::json_reply(600, "{}"), error(ErrorKind::INTERNAL, 600, false, "Unexpected response from Tessara (600).")},
  };
  for (const auto& c : cases) {
    // Each row replaces the reply for the same path, so the rows do not depend on each other.
    web_.api_reply("/probe", c.reply);
    EXPECT_EQ(get("/probe"), c.expected) << c.what;
  }
}

TEST_F(InternalApiCall, AnswersThatAreNotJsonAreNotRead) {
  struct Case {
    const char* what;
    std::string body;
  };
  // The last body is well-formed JSON with 200 levels, so it is refused for its depth alone.
  const Case cases[] = {
      {"an HTML page", "<!doctype html><html><body>Sign in</body></html>"},
      {"half an object", R"({"a":)"},
      {"too deep", std::string(200, '[') + std::string(200, ']')},
  };
  for (const auto& c : cases) {
    web_.api_reply("/probe", Reply{.status = 200, .body = c.body});
    const auto answer = get("/probe");
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error().kind, ErrorKind::ROUTE_GONE) << c.what;
    EXPECT_EQ(answer.error().message, "Tessara sent something this app could not read.") << c.what;
    // The status was 200, which would explain nothing, so the error carries none.
    EXPECT_FALSE(answer.error().http_status) << c.what;
    EXPECT_FALSE(answer.error().retryable) << c.what;
    // Passes only when there is a hint and it has text; a missing one counts as empty.
    EXPECT_FALSE(answer.error().hint.value_or("").empty()) << c.what;
  }
}

TEST_F(InternalApiCall, InvalidUtf8IsReplacedNotRefused) {
  // The literal is split because a hex escape takes in every hex digit that follows: "\xffb" would
  // be read as one number.
  web_.api_reply("/probe", fake::json_reply(200, "{\"name\":\"a\xff" "b\"}"));
  const auto answer = get("/probe");
  ASSERT_TRUE(answer) << answer.error().message;
  // The single bad byte becomes U+FFFD, the three bytes EF BF BD, and the letters around it stay.
  EXPECT_EQ((*answer)["name"], "a\xEF\xBF\xBD" "b");
}

TEST_F(InternalApiCall, TimeLimits) {
  short_time_limits();
  // Nothing comes back in time: the answer is held until the test has its result.
  std::promise<void> release;
  // The server's reply waits on this future, which is shared so that the reply can be copied.
  web_.api_reply("/slow-head", Reply{.status = 200, .body = "{}", .held = release.get_future().share()});
  // The head comes, half the body, then nothing.
  web_.api_reply("/stalled-body", Reply{.status = 200, .body = R"({"items":[1,2,3,4,5,6,7,8]})", .stall = Stall::after_head});
  // The request is read and never answered.
  web_.api_reply("/silent", Reply{.stall = Stall::before_head});
  // All three paths end in the same error. It has no status, even where a head with 200 had
  // already arrived.
  const McpError timeout{ErrorKind::TIMEOUT, std::nullopt, true, "Tessara did not answer in time.", std::nullopt};
  for (const char* path : {"/slow-head", "/stalled-body", "/silent"}) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(get(path), std::unexpected(timeout)) << path;
    // Given up by the short limits, well before the default ones would.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << path;
  }
  // The loop uses EXPECT and not ASSERT, so a failed row does not return early and leave the reply
  // held.
  release.set_value();
}

TEST_F(InternalApiCall, QueryEncodingAndTheAuthorizationHeader) {
  web_.api_reply("/analysis/jobs", fake::json_reply(200, "{}"));
  struct Case {
    const char* what;
    QueryPairs query;
    std::string target;
  };
  const std::string base(fake::web_app::api_path);
  // The encoding is that of HTML forms: a blank becomes "+", while "*", "-", "." and "_" stay. "~"
  // becomes %7E, and a letter beyond ASCII is encoded byte by byte, so é gives %C3%A9.
  const Case cases[] = {
      {"no pairs, no ?", {}, base + "/analysis/jobs"},
      {"pairs in list order", {{"currentPage", "1"}, {"pageSize", "50"}}, base + "/analysis/jobs?currentPage=1&pageSize=50"},
      {"blank and ampersand", {{"q", "a b&c"}}, base + "/analysis/jobs?q=a+b%26c"},
      {"kept and encoded bytes", {{"k*-._~", "\xC3\xA9/?=+"}}, base + "/analysis/jobs?k*-._%7E=%C3%A9%2F%3F%3D%2B"},
  };
  for (const auto& c : cases) {
    // Forgets the requests of earlier rows, so that exactly one is expected below.
    web_.server().clear_requests();
    ASSERT_TRUE(get("/analysis/jobs", c.query)) << c.what;
    const auto sent = web_.api_requests();
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(sent[0].target, c.target) << c.what;
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-123.abc") << c.what;
  }
}

TEST_F(InternalApiCall, ATokenThatCannotBeAHeaderIsNotSent) {
  web_.api_reply("/probe", fake::json_reply(200, "{}"));
  // A line break would start a header of its own, and DEL and NUL are not allowed in a value. The
  // length 5 is given because a string made from a literal alone would stop at the NUL.
  for (const std::string& bad : {std::string("tok\r\nX-Evil: 1"), std::string("tok\x7F"), std::string("tok\0x", 5)}) {
    web_.server().clear_requests();
    // The call still goes out and succeeds; only its Authorization header is missing.
    ASSERT_TRUE(get("/probe", {}, SessionToken{bad, "s", 0, 0}));
    const auto sent = web_.api_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].header("Authorization"));
    EXPECT_FALSE(sent[0].header("X-Evil"));
  }
  web_.server().clear_requests();
  // A tab is the one control character that a header value may hold, so this token is sent.
  ASSERT_TRUE(get("/probe", {}, SessionToken{"a\tb", "s", 0, 0}));
  EXPECT_EQ(web_.api_requests().at(0).header("Authorization"), "Bearer a\tb");
}

TEST_F(InternalApiCall, PathsThatWouldNotRoundTripAreNeverSent) {
  // Each of these would be changed on its way into a URL: dot segments are resolved, even when
  // written as %2e, and blanks, backslashes and bytes beyond ASCII are rewritten or encoded.
  for (const char* path : {"/a/../b", "/a b", "/a/./b", "/a\\b", "/\xC3\xA9", "/a/%2e%2e/b", "/a/.%2E/b"}) {
    web_.server().clear_requests();
    const auto answer = get(path);
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error().kind, ErrorKind::NOT_ALLOWED) << path;
    EXPECT_EQ(answer.error().message, "That path would not be sent as written, so it was not sent.") << path;
    // The check comes before any connection is used, so the app sees nothing at all.
    EXPECT_TRUE(web_.server().requests().empty()) << path;
  }
  // The counterpart: a blank that is already encoded passes unchanged.
  web_.api_reply("/a%20b", fake::json_reply(200, "1"));
  EXPECT_EQ(get("/a%20b"), json(1));
}

TEST_F(InternalApiCall, RedirectsNeverCarryTheTokenElsewhere) {
  // Uses the same certificate, so TLS succeeds there as well and the port is the only difference
  // between the origins.
  fake::FakeTessara other({.default_routes = false, .tls = web_.certificate()});
  other.reply("GET", "/landing", fake::json_reply(200, R"({"landed":true})"));
  const std::string base(fake::web_app::api_path);
  web_.api_reply("/away", Reply{.status = 302, .headers = {{"Location", other.origin() + "/landing"}}});
  web_.api_reply("/here", Reply{.status = 307, .headers = {{"Location", base + "/landing"}}});
  web_.api_reply("/landing", fake::json_reply(200, R"({"landed":"here"})"));

  // The redirect is followed and its body is read, but without the token. The parentheses keep the
  // macro from splitting the braces at their comma.
  EXPECT_EQ(get("/away"), (json{{"landed", true}}));
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].header("Authorization")) << "another port is another origin";

  web_.server().clear_requests();
  EXPECT_EQ(get("/here"), (json{{"landed", "here"}}));
  const auto sent = web_.api_requests();
  // The first request and the one the redirect led to, both at the same app.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer tok-123.abc") << "the same origin keeps it";
}

TEST_F(InternalApiCall, RedirectsStayOnHttpsAndEnd) {
  fake::FakeTessara plain({.default_routes = false});
  plain.reply("GET", "/landing", fake::json_reply(200, "{}"));
  // A step down from https to http is refused before anything is sent to the plain server.
  web_.api_reply("/to-http", Reply{.status = 301, .headers = {{"Location", plain.origin() + "/landing"}}});
  const auto down = get("/to-http");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, ErrorKind::OFFLINE);
  EXPECT_TRUE(plain.requests().empty());

  const std::string base(fake::web_app::api_path);
  web_.api_reply("/loop", Reply{.status = 302, .headers = {{"Location", base + "/loop"}}});
  web_.server().clear_requests();
  const auto loop = get("/loop");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, ErrorKind::OFFLINE);
  // Ten redirects are followed; the answer to the eleventh request is a redirect too many.
  EXPECT_EQ(web_.api_requests().size(), 11u) << "the first request and ten redirects";

  web_.api_reply("/no-location", Reply{.status = 302});
  // Without a Location there is nowhere to go, so the 302 is reported like any other unexpected
  // status.
  EXPECT_EQ(get("/no-location").error().message, "Unexpected response from Tessara (302).");
}

TEST_F(InternalApiCall, TlsIsAlwaysVerified) {
  // Without the extra file nothing vouches for the app's certificate, so the handshake has to
  // fail.
  api_.extra_ca_file.reset();
  web_.api_reply("/probe", fake::json_reply(200, "{}"));
  const auto answer = get("/probe");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::OFFLINE);
  EXPECT_EQ(answer.error().message, "Could not reach Tessara.");
  EXPECT_FALSE(answer.error().hint.value_or("").empty());
  // The handshake fails before the request is written, so the token never leaves this side.
  EXPECT_TRUE(web_.api_requests().empty());
}

TEST_F(InternalApiCall, PlainHttpIsNeverSpoken) {
  fake::FakeTessara plain({.default_routes = false});
  plain.reply("GET", "/sections/data/api/probe", fake::json_reply(200, "{}"));
  api_.base = plain.origin() + std::string(fake::web_app::api_path);
  // Bounds the wait in case the call were to try a handshake with a server that does not speak
  // TLS.
  short_time_limits();
  const auto answer = get("/probe");
  ASSERT_FALSE(answer);
  // Only a failure and an untouched server are required; which error it is stays open.
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(InternalApiCall, AnUnreachableHostIsOfflineWithTheCause) {
  // Nothing listens on this port, so the connection itself fails and there is no status to report.
  api_.base = "https://127.0.0.1:" + std::to_string(fake::closed_loopback_port()) + std::string(fake::web_app::api_path);
  const auto answer = get("/probe");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::OFFLINE);
  EXPECT_TRUE(answer.error().retryable);
  EXPECT_EQ(answer.error().message, "Could not reach Tessara.");
  EXPECT_FALSE(answer.error().hint.value_or("").empty());
  EXPECT_FALSE(answer.error().http_status);
}

// ---- the helpers ----

TEST(QueryPairs, MembersOfAnObjectByName) {
  struct Case {
    const char* what;
    std::optional<json> query;
    QueryPairs expected;
  };
  // Texts, numbers and booleans are kept; null, arrays and objects are dropped. Names are sorted
  // by their bytes, so "B" (0x42) comes before "a" (0x61), and é (0xC3 0xA9) comes last. A query
  // that is not an object gives no pairs.
  const Case cases[] = {
      {"scalars by name", json::parse(R"({"pageSize":5,"currentPage":"1","all":true,"x":null,"ids":[1],"o":{}})"),
       {{"all", "true"}, {"currentPage", "1"}, {"pageSize", "5"}}},
      {"b, a, c", json::parse(R"({"b":2,"a":true,"c":null})"), {{"a", "true"}, {"b", "2"}}},
      {"numbers in their shortest form", json::parse(R"({"f":7.5,"g":-0.1,"h":1e300,"i":-3,"false":false})"),
       {{"f", "7.5"}, {"false", "false"}, {"g", "-0.1"}, {"h", "1e+300"}, {"i", "-3"}}},
      {"byte order of names", json::parse(R"({"b":1,"B":2,"\u00e9":3,"a":4})"),
       {{"B", "2"}, {"a", "4"}, {"b", "1"}, {"\xC3\xA9", "3"}}},
      {"a text", json("a=1"), {}},
      {"a number", json(3), {}},
      {"an array", json::array({1, 2}), {}},
      {"null", json(nullptr), {}},
      {"absent", std::nullopt, {}},
  };
  // An absent query is passed as a null pointer, which is not the same as a JSON null; both give
  // no pairs.
  for (const auto& c : cases) EXPECT_EQ(query_pairs(c.query ? &*c.query : nullptr), c.expected) << c.what;
}

TEST(QueryPairs, FormEncoding) {
  EXPECT_EQ(form_urlencode({}), "");
  EXPECT_EQ(form_urlencode({{"a", "true"}, {"b", "2"}}), "a=true&b=2");
  EXPECT_EQ(form_urlencode({{"q", "a b&c"}}), "q=a+b%26c");
  // Names are encoded like values, or the "=" and "&" in this one would break the pair apart.
  EXPECT_EQ(form_urlencode({{"=&", " "}}), "%3D%26=+");
}

TEST(Guest, StartsWithGuest) {
  struct Case {
    std::string_view text;
    bool guest;
  };
  // Only the first five bytes count, without regard to case, so the invalid byte after "guesT"
  // does no harm. Shorter texts fail, and a leading blank is not skipped.
  const Case cases[] = {{"guest", true},      {"GUEST@x.org", true}, {"Guest-42", true}, {"gUeSt", true},
                        {"gues", false},      {"", false},           {"a.guest@x", false}, {" guest", false},
                        {"guesT\xFF", true},  {"gue", false}};
  for (const auto& c : cases) EXPECT_EQ(starts_with_guest(c.text), c.guest) << c.text;
}

}  // namespace
}  // namespace velquin::mcp
