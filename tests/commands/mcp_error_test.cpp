/*
 * Checks that the kind decides the retryable flag of a new McpError, and that its JSON and text
 * forms stay exact, with an absent status or hint left out of the JSON.
 */
#include <gtest/gtest.h>

#include "records/error.hpp"

namespace {

using velquin::ErrorKind;
using velquin::McpError;

TEST(McpError, RetryableExactlyForTheFourTransientKinds) {
  // Walks the kinds by number, which relies on INTERNAL being the last one. Adding a kind before
  // number 9 shifts the retryable range 6 to 9.
  for (int i = 0; i <= static_cast<int>(ErrorKind::INTERNAL); ++i) {
    auto kind = static_cast<ErrorKind>(i);
    EXPECT_EQ(velquin::new_mcp_error(kind, "m").retryable, i >= 6 && i <= 9)
        << velquin::error_kind_name(kind);
  }
  EXPECT_EQ(velquin::error_kind_name(ErrorKind::GUI_SHUTTING_DOWN), "GUI_SHUTTING_DOWN");
}

TEST(McpError, JsonAndTextForms) {
  McpError plain = velquin::new_mcp_error(ErrorKind::INTERNAL,
                                          "No window is available to obtain a Tessara session.");
  McpError status = velquin::new_mcp_error(ErrorKind::RATE_LIMITED, "Tessara is rate-limiting this app.");
  status.http_status = 429;
  // The second hint replaces the first, so "first" appears in neither form.
  McpError hinted = velquin::with_hint(
      velquin::with_hint(velquin::new_mcp_error(ErrorKind::AUTH_EXPIRED, "Gone."), "first"), "Sign in again.");
  hinted.http_status = 401;

  const struct {
    McpError error;
    const char* json;
    const char* text;
  } cases[] = {
      {plain,
       R"({"kind":"INTERNAL","retryable":false,"message":"No window is available to obtain a Tessara session."})",
       "No window is available to obtain a Tessara session. ()"},
      {status, R"({"kind":"RATE_LIMITED","http_status":429,"retryable":true,"message":"Tessara is rate-limiting this app."})",
       "Tessara is rate-limiting this app. ()"},
      {hinted,
       R"({"kind":"AUTH_EXPIRED","http_status":401,"retryable":false,"message":"Gone.","hint":"Sign in again."})",
       "Gone. (Sign in again.)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velquin::mcp_error_json(c.error).dump(), c.json);
    // Converting the record directly must give the same keys in the same order as mcp_error_json.
    EXPECT_EQ(nlohmann::ordered_json(c.error).dump(), c.json);
    // Without a hint the text still ends in empty parentheses.
    EXPECT_EQ(velquin::mcp_error_text(c.error), c.text);
  }
}

}  // namespace
