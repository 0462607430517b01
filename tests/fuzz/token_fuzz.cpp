// The sign-in page's answer and the session token's claims: whatever the page sends, it is read
// without harm; a token it yields has its subject and its instants; a failure's text can be shown
// and sent (UTF-8); and the claims read the same from the token as from their own text.
#include <string>

#include "json/read.hpp"
#include "common/utf8.hpp"
#include "fuzz_input.hpp"
#include "mcp/session/signin.hpp"

namespace {

std::uint64_t ms(std::uint64_t seconds) {
  return seconds > UINT64_MAX / 1000 ? UINT64_MAX : seconds * 1000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velquin;
  using namespace velquin::mcp;
  const auto text = fuzz::as_text(data, size);
  (void)read_token_message(text);

  // The listener receives the event's JSON payload written out again, so always JSON text.
  const auto payload = json_read::parse_or_discarded<nlohmann::json>(text);
  if (!payload.is_discarded()) {
    const std::string written = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const auto answer = parse_token_message(written);
    if (answer) {
      fuzz::require(!answer->sub.empty(), "a token has its subject", written);
    } else {
      const std::string shown = signin_error_text(answer.error());
      fuzz::require(utf8::is_valid(shown), "a failure's text is UTF-8", shown);
    }
  }

  // The same bytes as the claims part of a token.
  const std::string token = "eyJhbGciOiJIUzI1NiJ9." + fuzz::base64url(text) + ".c2ln";
  const auto decoded = decode_session_claims(token);
  const auto claims = read_session_claims(text);
  if (decoded) {
    fuzz::require(claims.has_value() && claims->sub == decoded->sub && !decoded->sub.empty(),
                  "the token's subject is its claims' subject", text);
    fuzz::require(claims->exp && decoded->expires_at_ms == ms(*claims->exp), "the expiry in milliseconds", text);
    fuzz::require(claims->iat && decoded->issued_at_ms == ms(*claims->iat), "the issue in milliseconds", text);
    fuzz::require(decoded->token == token, "the token is kept as sent", text);
  } else if (claims && claims->sub && !claims->sub->empty() && claims->exp && claims->iat) {
    fuzz::broken("claims that read whole make a token", text);
  }
  (void)decode_session_claims(text);
  return 0;
}
