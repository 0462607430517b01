/*
 * Checks the gate in front of the server: making the bearer token and judging the Authorization,
 * Host and Origin headers. Each check returns nothing to let a request pass, or a Refusal holding
 * the HTTP status and the text. Headers come in as optional views, because a missing header and an
 * empty one can get different answers.
 */
#include "mcp/server/protection.hpp"

#include <set>

#include <gtest/gtest.h>

namespace velquin::mcp {
namespace {

// Sixty-four hex digits carry 256 bits. The set drops duplicates, so a size of 50 at the end
// proves that no two tokens were equal.
TEST(BearerToken, IsSixtyFourLowerHexDigitsAndNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto token = generate_bearer_token();
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 50u);
  // "Bearer " takes 7 characters and the token 64, which makes 71.
  EXPECT_EQ(expected_authorization(std::string(64, 'a')).size(), 71u);
}

TEST(BearerCheck, RefusesEverythingButTheExactValue) {
  const std::string token(64, 'c');
  const std::string expected = expected_authorization(token);
  const Refusal refused{401, "missing or wrong bearer token"};
  struct Case {
    const char* what;
    std::optional<std::string> header;
  };
  // Scheme, spacing, letter case and length must all match exactly, and every failure gives the
  // same status and text. The shortened case keeps 70 of the 71 characters.
  const Case refusals[] = {
      {"missing", std::nullopt},
      {"lower-case scheme", "bearer " + token},
      {"two blanks", "Bearer  " + token},
      {"upper-case token", "Bearer " + std::string(64, 'C')},
      {"one character more", expected + "c"},
      {"one character less", expected.substr(0, 70)},
      {"byte above 126", "Bearer " + std::string(63, 'c') + "\xC3"},
      {"control character", "Bearer " + std::string(63, 'c') + "\x01"},
      {"empty", ""},
  };
  for (const auto& c : refusals) {
    // Stays empty for the missing case; otherwise it views the string held by the case, which
    // outlives the call.
    std::optional<std::string_view> header;
    if (c.header) header = *c.header;
    EXPECT_EQ(check_bearer_token(expected, header), refused) << c.what;
  }
  EXPECT_EQ(check_bearer_token(expected, std::string_view(expected)), std::nullopt);
}

TEST(HostCheck, OnlyTheBoundLoopbackAddressPasses) {
  struct Case {
    std::optional<std::string> host;
    std::optional<Refusal> answer;
  };
  const Refusal forbidden{403, "Forbidden: Host header is not allowed"};
  // A header that can't be read as host and port gets 400, such as port 70000, which is above
  // 65535. One that can be read but isn't the bound address gets 403, and an empty header falls in
  // this second group.
  const Case cases[] = {
      {"127.0.0.1:5123", std::nullopt},
      {std::nullopt, Refusal{400, "Bad Request: missing Host header"}},
      {"127.0.0.1:5\xC3", Refusal{400, "Bad Request: Invalid Host header encoding"}},
      {"127.0.0.1:x", Refusal{400, "Bad Request: Invalid Host header"}},
      {"127.0.0.1:70000", Refusal{400, "Bad Request: Invalid Host header"}},
      {"a b:5123", Refusal{400, "Bad Request: Invalid Host header"}},
      {"localhost:5123", forbidden},
      {"127.0.0.1", forbidden},
      {"127.0.0.1:5124", forbidden},
      {"[::1]:5123", forbidden},
      // The same port written otherwise, or no host at all, is not the bound address either.
      {"127.0.0.1:05123", forbidden},
      {"127.0.0.1:0005123", forbidden},
      {"127.0.0.01:5123", forbidden},
      {"127.0.0.1:", forbidden},
      {"", forbidden},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> host;
    if (c.host) host = *c.host;
    EXPECT_EQ(check_host(host, 5123), c.answer) << c.host.value_or("(none)");
  }
}

// Only a request without an Origin passes; even the server's own address is refused. The value
// still decides the text: non-ASCII bytes, something that isn't an origin, and a well-formed
// origin, "null" included, each have their own.
TEST(OriginCheck, AnyOriginIsRefused) {
  EXPECT_EQ(check_origin(std::nullopt), std::nullopt);
  const Refusal not_allowed{403, "Forbidden: Origin header is not allowed"};
  EXPECT_EQ(check_origin("http://127.0.0.1:5123"), not_allowed);
  EXPECT_EQ(check_origin("null"), not_allowed);
  EXPECT_EQ(check_origin("https://example.com"), not_allowed);
  EXPECT_EQ(check_origin("not an origin"), (Refusal{403, "Forbidden: Invalid Origin header"}));
  EXPECT_EQ(check_origin("http://h\xC3\xA9"), (Refusal{403, "Forbidden: Invalid Origin header encoding"}));
}

}  // namespace
}  // namespace velquin::mcp
