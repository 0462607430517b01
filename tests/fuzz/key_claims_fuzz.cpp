// The laboratory key's claims: whatever the key's middle part holds, it is read without harm; the
// claims read the same from the key, unpadded or padded, as from their own text; and codes that are
// shown and sent are present, not empty, and UTF-8.
#include <string>

#include "common/utf8.hpp"
#include "core/credentials.hpp"
#include "fuzz_input.hpp"
#include "core/key_claims.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velquin;
  const auto text = fuzz::as_text(data, size);

  const auto claims = read_claims(text);
  if (claims) {
    for (const auto& code : {claims->facility_code, claims->laboratory_code}) {
      if (code) fuzz::require(utf8::is_valid(*code), "a code read is UTF-8", *code);
    }
  }
  const bool whole = claims && claims->facility_code && !claims->facility_code->empty() &&
                     claims->laboratory_code && !claims->laboratory_code->empty();

  std::string middle = fuzz::base64url(text);
  const std::string key = "vlk_test." + middle + ".c2ln";
  const auto payload = decode_token_payload(key);
  fuzz::require(payload && *payload == text, "the middle part decodes to what was encoded", text);
  const auto decoded = decode_key_claims(key);
  fuzz::require(decoded.has_value() == whole, "a key has claims when both codes read whole", text);
  if (decoded) fuzz::require(*decoded == *claims, "the key's claims are its text's claims", text);

  while (middle.size() % 4 != 0) middle += '=';
  const auto padded = decode_key_claims("vlk_test." + middle + ".c2ln");
  fuzz::require(padded == decoded, "padding changes nothing", text);

  // The input as a key of its own.
  if (const auto raw = decode_key_claims(text)) {
    fuzz::require(!raw->facility_code->empty() && !raw->laboratory_code->empty(), "codes are not empty", text);
    fuzz::require(utf8::is_valid(*raw->facility_code) && utf8::is_valid(*raw->laboratory_code),
                  "codes are UTF-8", text);
  }
  return 0;
}
