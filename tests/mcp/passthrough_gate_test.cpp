// The passthrough gate: plain paths, template matching, classification with every refusal text,
// and the URL round trip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "common/build_settings.hpp"
#include "mcp/routes/gate.hpp"
#include "mcp/routes/url_round_trip.hpp"

namespace velquin::mcp {
namespace {

// Tests the gate that sorts a request into a read, a read that grants something or a refusal, and
// the check that a URL reads back exactly as written. The parts are tried alone first, the plain
// path rules and the template matching, and then together in the gate, where the path's form is
// judged before the route, the route before the method, and the method before its effect. Refusals
// are compared word for word, message and hint, so a changed text has to be changed here as well.
constexpr std::string_view not_plain_hint =
    "Write the path from its leading / with no . or .. segments, no \\, and no ? or # (pass query parameters "
    "separately). No request was made.";
constexpr std::string_view unknown_hint = "Use tessara_find_routes to see what is available. No request was made.";

// Shared by the gate and the URL round trip, whose refusals differ only in their texts. No request
// has been made at that point, so there is no HTTP status, and trying the same thing again would
// not help.
void expect_refusal(const McpError& error, std::string_view message, std::string_view hint) {
  EXPECT_EQ(error.kind, ErrorKind::NOT_ALLOWED);
  EXPECT_FALSE(error.retryable);
  EXPECT_FALSE(error.http_status.has_value());
  EXPECT_EQ(error.message, message);
  EXPECT_EQ(error.hint, std::optional<std::string>(std::string(hint)));
}

TEST(PlainPath, FollowsItsRules) {
  struct Case {
    std::string_view path;
    bool plain;
  };
  // A dot segment counts in every spelling, so %2E, %2e and a mix such as .%2e are all refused,
  // while other escapes stay untouched. The case with a NUL gives its length of 4, because a
  // string_view made from the bare literal would end at the NUL and test "/a" instead.
  const Case cases[] = {
      {"/analysis/jobs", true},
      {"/", true},
      {"//a//", true},                 // empty segments are allowed here
      {"/analysis/jobs/", true},
      {"/a/.../b", true},              // three dots are not a dot segment
      {"/a/%2F/b", true},              // other escapes are left alone
      {"/a/%C3%BC", true},
      {"/a/\xC3\xBC", true},           // non-ASCII text is the round trip's business
      {"/a/{id}", true},
      {"", false},
      {"analysis/jobs", false},
      {"/analysis/jobs?x=1", false},
      {"/a#b", false},
      {"/a\\b", false},
      {"/analysis/./jobs", false},
      {"/analysis/../jobs", false},
      {"/analysis/%2E%2E/jobs", false},
      {"/analysis/%2e%2E/jobs", false},
      {"/analysis/.%2e/jobs", false},
      {"/analysis/%2e/jobs", false},
      {"/analysis/jobs/.", false},
      {"/a b", false},
      {"/a\tb", false},
      {std::string_view("/a\0b", 4), false},
      {"/a\x7F", false},
      {"/a\xC2\x85", false},           // U+0085, a C1 control
      {"/a\xC2\xA0", false},           // U+00A0 no-break space
      {"/a\xE1\x9A\x80", false},       // U+1680
      {"/a\xE2\x80\x8A", false},       // U+200A
      {"/a\xE2\x80\xA8", false},       // U+2028
      {"/a\xE2\x80\xAF", false},       // U+202F
      {"/a\xE3\x80\x80", false},       // U+3000
      {"/a\xE2\x80\x8B", true},        // U+200B is not white space
      {"/a\xFF", false},               // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(is_plain_path(c.path), c.plain) << c.path;
}

TEST(TemplateMatch, FollowsTheSegmentRules) {
  struct Case {
    std::string_view route_template, path;
    bool matches;
  };
  // Literal segments compare exactly, with case. A {name} takes exactly one segment that is not
  // empty, so /analysis/jobs/{id} matches /analysis/jobs/7 but neither /analysis/jobs/ nor
  // /analysis/jobs/7/logs. A {name...} takes the whole rest, even an empty one, but the slash
  // before it must be there: /metrics/ matches and /metrics does not.
  const Case cases[] = {
      {"/analysis/jobs", "/analysis/jobs", true},
      {"/analysis/jobs", "/Analysis/jobs", false},
      {"/analysis/jobs", "/analysis/jobs/", false},
      {"/analysis/jobs/{id}", "/analysis/jobs/7", true},
      {"/analysis/jobs/{id}", "/analysis/jobs/", false},
      {"/analysis/jobs/{id}", "/analysis/jobs", false},
      {"/analysis/jobs/{id}", "/analysis/jobs/7/logs", false},
      {"/analysis/jobs/{id}", "/analysis/jobs/{id}", true},
      {"/invitations/job-template/{job-templateId}/assignees", "/invitations/job-template/x/assignees", true},
      {"/metrics/{path...}", "/metrics", false},
      {"/metrics/{path...}", "/metrics/", true},
      {"/metrics/{path...}", "/metrics/a/b", true},
      {"/metrics/{path...}", "/metrics/a//", true},
      {"/a/{...}", "/a/b", true},
      {"/a/{}", "/a/b", true},  // placeholder
      {"/a/{}", "/a/{}", true},
      {"/a/...}", "/a/...}", true},  // a literal: no opening brace
      {"/a/...}", "/a/b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(template_matches(c.route_template, c.path), c.matches) << c.route_template << " " << c.path;
}

TEST(Gate, ClassifiesReadsAndGrants) {
  struct Case {
    std::string_view method, path;
    RouteEffect effect;
  };
  // The method matches in any case. Raw non-ASCII text and a literal {id} pass the gate, although
  // check_url_round_trip refuses both in a URL, so passing here does not mean that a path can be
  // sent as it stands.
  const Case cases[] = {
      {"GET", "/analysis/jobs", RouteEffect::read},
      {"get", "/analysis/jobs", RouteEffect::read},
      {"gEt", "/analysis/jobs/7", RouteEffect::read},
      {"GET", "/analysis/environments/versions", RouteEffect::read},  // route 4 matches first
      {"GET", "/metrics/", RouteEffect::read},
      {"GET", "/metrics/a/b", RouteEffect::read},
      {"GET", "/share-links", RouteEffect::read_but_grants},
      {"GET", "/bucket-data/presigned-url", RouteEffect::read_but_grants},
      {"GET", "/analysis/jobs/\xC3\xBC", RouteEffect::read},
      {"GET", "/analysis/jobs/%C3%BC", RouteEffect::read},
      {"GET", "/analysis/jobs/{id}", RouteEffect::read},
  };
  for (const auto& c : cases) {
    const auto effect = gate_passthrough(c.method, c.path);
    // Fatal, because the next line dereferences the result, which must hold a value for that.
    ASSERT_TRUE(effect.has_value()) << c.method << " " << c.path << ": " << effect.error().message;
    EXPECT_EQ(*effect, c.effect) << c.method << " " << c.path;
  }
}

TEST(Gate, RefusesWithItsTexts) {
  // The hint names the web app's root without its trailing slash.
  ::setenv("VELQUIN_TEST_WEBAPP_ROOT", "https://web.example/", 1);
  // A testing build takes the root from the variable set above, with the slash dropped; other
  // builds are expected to name the compiled-in root unchanged.
  const std::string root = build::testing ? "https://web.example" : std::string(build::webapp_root);
  const std::string change_hint =
      "No request was made. Ask the user to do this in the Tessara web app (" + root + ").";
  struct Case {
    std::string_view method, path, message;
    std::string hint;
  };
  // The rows show which refusal wins. DELETE on "relative" is told about the path, not the write,
  // because the path's form is judged first. The messages print the method in capitals however it
  // was given, and the hint for a wrong method lists the accepted ones in alphabetical order. The
  // last two rows are GETs that the manifest marks as writes, so the method alone does not make a
  // request a read.
  const Case cases[] = {
      {"GET", "", " is not a plain path.", std::string(not_plain_hint)},
      {"GET", "/analysis/%2E%2E/jobs", "/analysis/%2E%2E/jobs is not a plain path.", std::string(not_plain_hint)},
      {"GET", "/analysis/./jobs", "/analysis/./jobs is not a plain path.", std::string(not_plain_hint)},
      {"GET", "/analysis/jobs?x=1", "/analysis/jobs?x=1 is not a plain path.", std::string(not_plain_hint)},
      {"DELETE", "relative", "relative is not a plain path.", std::string(not_plain_hint)},
      {"GET", "/analysis/jobs/", "/analysis/jobs/ is not a route this uploader knows.", std::string(unknown_hint)},
      {"GET", "/Analysis/jobs", "/Analysis/jobs is not a route this uploader knows.", std::string(unknown_hint)},
      {"GET", "/metrics", "/metrics is not a route this uploader knows.", std::string(unknown_hint)},
      {"GET", "/admin/users", "/admin/users is not a route this uploader knows.", std::string(unknown_hint)},
      {"post", "/analysis/sessions/search", "POST is not allowed on /analysis/sessions/search.",
       "That route accepts DELETE, GET, PATCH. No request was made."},
      {"GET", "/activation-engine", "GET is not allowed on /activation-engine.",
       "That route accepts POST. No request was made."},
      {"head", "/analysis/jobs", "HEAD is not allowed on /analysis/jobs.",
       "That route accepts GET, POST. No request was made."},
      {"delete", "/analysis/jobs/7", "DELETE /analysis/jobs/7 would change Tessara, and this version can only read.",
       change_hint},
      {"GET", "/bucket-data/create-folder",
       "GET /bucket-data/create-folder would change Tessara, and this version can only read.", change_hint},
      {"GET", "/removal-requests/1/approve",
       "GET /removal-requests/1/approve would change Tessara, and this version can only read.", change_hint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    const auto effect = gate_passthrough(c.method, c.path);
    // Fatal, because error() below may only be read when there is no value.
    ASSERT_FALSE(effect.has_value());
    expect_refusal(effect.error(), c.message, c.hint);
  }
  ::unsetenv("VELQUIN_TEST_WEBAPP_ROOT");
}

TEST(Gate, ClassifyRequestLeavesWritesToTheWriteRefusal) {
  // Classifying reports a write as an ordinary result. The refusal is a separate step,
  // refuse_write_effect, which hands the other two effects back unchanged; a caller that only
  // classifies has not refused anything yet.
  EXPECT_EQ(classify_request("DELETE", "/analysis/jobs/7"), RouteEffect::write);
  EXPECT_EQ(refuse_write_effect("GET", "/share-links", RouteEffect::read_but_grants), RouteEffect::read_but_grants);
  EXPECT_EQ(refuse_write_effect("GET", "/x", RouteEffect::read), RouteEffect::read);
  EXPECT_FALSE(refuse_write_effect("GET", "/x", RouteEffect::write).has_value());
}

TEST(Gate, EffectTextsAndClasses) {
  EXPECT_EQ(route_effect_from_text("read"), RouteEffect::read);
  EXPECT_EQ(route_effect_from_text("read_but_grants"), RouteEffect::read_but_grants);
  EXPECT_EQ(route_effect_from_text("write"), RouteEffect::write);
  // The match is exact, and any text that is not recognised counts as write, the effect the gate
  // refuses. A misspelt effect thus closes a route instead of opening it.
  EXPECT_EQ(route_effect_from_text("Read"), RouteEffect::write);
  EXPECT_EQ(route_effect_from_text(""), RouteEffect::write);
  EXPECT_EQ(tool_class_for_effect(RouteEffect::read), ToolClass::read);
  // A read that grants something gets through the gate, but in a class of its own, apart from
  // plain reads.
  EXPECT_EQ(tool_class_for_effect(RouteEffect::read_but_grants), ToolClass::always_confirm);
}

TEST(Gate, ClassifiesPassthroughArguments) {
  using nlohmann::json;
  struct Case {
    json arguments;
    std::optional<ToolClass> cls;  // none: refused
    std::string_view message;
  };
  // A method that is missing or not a text counts as GET, so 5 still gives a read. A path that is
  // missing or not a text counts as empty, which is why those messages begin with a space: the
  // empty path stands in front of " is not a plain path.". Null arguments behave like an empty
  // object, and the query has no part in the class.
  const Case cases[] = {
      {json{{"method", "get"}, {"path", "/analysis/jobs"}}, ToolClass::read, ""},
      {json{{"path", "/analysis/jobs"}}, ToolClass::read, ""},
      {json{{"method", 5}, {"path", "/analysis/jobs"}}, ToolClass::read, ""},
      {json{{"path", "/share-links"}, {"query", {{"a", 1}}}}, ToolClass::always_confirm, ""},
      {json(nullptr), std::nullopt, " is not a plain path."},
      {json::object(), std::nullopt, " is not a plain path."},
      {json{{"path", 7}}, std::nullopt, " is not a plain path."},
      {json{{"method", "DELETE"}, {"path", "/analysis/jobs/7"}}, std::nullopt,
       "DELETE /analysis/jobs/7 would change Tessara, and this version can only read."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    const auto cls = classify_passthrough(c.arguments);
    if (c.cls) {
      ASSERT_TRUE(cls.has_value()) << cls.error().message;
      EXPECT_EQ(*cls, *c.cls);
    } else {
      ASSERT_FALSE(cls.has_value());
      EXPECT_EQ(cls.error().message, c.message);
    }
  }
  const auto target = passthrough_target(json{{"method", "patch"}, {"path", "/x"}});
  // The method comes back as the caller wrote it; putting it in capitals is left to later steps.
  EXPECT_EQ(target.method, "patch");
  EXPECT_EQ(target.path, "/x");
}

TEST(UrlRoundTrip, KeepsWhatReadsBackUnchanged) {
  // Odd but stable forms: port 0, a host with a trailing dot, an empty query or fragment whose
  // mark must survive, and a password without a user name. 1.2.3.4.example stays a name, because
  // only a host whose last label is a number is read as an IPv4 address. Braces are fine in a
  // fragment though not in a path, and an apostrophe is fine in a path though not in a query.
  const char* urls[] = {
      "https://cloud.velquin.com/sections/data/api/analysis/jobs",
      "https://cloud.velquin.com/sections/data/api/analysis/jobs/%C3%BC",
      "https://cloud.velquin.com/",
      "http://127.0.0.1:8080/sections/data/api/users/current",
      "http://[::1]:3000/a",
      "http://h:0/a",
      "http://[2001:db8::1]/a",
      "https://api.tessara.velquin.com/v0/projects/QMEU%3A2026%3A00042",
      "https://host.example./a//b/",
      "https://h:8443/a/.../%2F/~!$&'()*+,;=:@",
      "https://user:pass@h/a",
      "https://:pass@h/a",
      "https://h/a?",
      "https://h/a#frag{}",
      "https://h/a#",
      "https://h_1.example/a",
      "https://1.2.3.4.example/a",
  };
  for (const char* url : urls) {
    const auto checked = check_url_round_trip(url);
    ASSERT_TRUE(checked.has_value()) << url;
    EXPECT_EQ(checked->text, url);
  }

  // The parts come without their marks: the query without ?, the fragment without #, and the port
  // as a number. All three are optional.
  const auto parts = check_url_round_trip("http://127.0.0.1:8080/sections/data/api/users/current?a=b#c");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->scheme, "http");
  EXPECT_EQ(parts->host, "127.0.0.1");
  EXPECT_EQ(parts->port, std::optional<std::uint16_t>(8080));
  EXPECT_EQ(parts->path, "/sections/data/api/users/current");
  EXPECT_EQ(parts->query, std::optional<std::string>("a=b"));
  EXPECT_EQ(parts->fragment, std::optional<std::string>("c"));
}

TEST(UrlRoundTrip, RefusesWhatAParserWouldRewrite) {
  const char* urls[] = {
      "",
      "not a url",
      "/analysis/jobs",
      "https://cloud.velquin.com/sections/data/api/analysis/jobs/\xC3\xBC",
      "https://cloud.velquin.com/sections/data/api/analysis/jobs/{id}",
      "https://h/a\"b",
      "https://h/a<b>",
      "https://h/a`b",
      "https://h/a b",
      "https://h/a\tb",
      " https://h/a",
      "https://h/a\x7F",
      "https://h/a/../b",
      "https://h/a/./b",
      "https://h/a/%2e%2E/b",
      "https://h/a/.",
      "https://h/a\\b",
      "https://h\\a",
      "HTTPS://h/a",
      "https://H/a",
      "https://h%41/a",
      "https:/h/a",
      "https:h/a",
      "https://h",
      "https://h?x",
      "https://h:443/a",
      "http://h:80/a",
      "https://h:/a",
      "https://h:08443/a",
      "https://h:65536/a",
      "https://h:8x/a",
      "https://@h/a",
      "https://u:@h/a",
      "https://u@v@h/a",
      "https://u;x@h/a",
      "https:///a",
      "https://a b/c",
      "https://h^/a",
      "https://127.1/a",
      "https://127.0.0.01/a",
      "https://0x7f.0.0.1/a",
      "https://1.2.3.4./a",
      "https://256.1.1.1/a",
      "https://example.0x10/a",
      "https://[::0:1]/a",
      "https://[0:0:0:0:0:0:0:1]/a",
      "https://[::1/a",
      "https://[::1]x/a",
      "https://xn--nxasmq6b.example/a",
      "ftp://h/a",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "https://h/a?x=<",
      "https://h/a?y='q'",  // a special URL's query escapes the apostrophe
      "https://h/a#<",
  };
  for (const char* url : urls) {
    const auto checked = check_url_round_trip(url);
    ASSERT_FALSE(checked.has_value()) << url;
    // The refusal is the same for every cause, so the caller learns that the URL was held back but
    // not which character or part was at fault.
    expect_refusal(checked.error(), "That path would not be sent as written, so it was not sent.",
                   "Use a path exactly as tessara_find_routes lists it. No request was made.");
  }
}

}  // namespace
}  // namespace velquin::mcp
