// The strict reader of the discovery file endpoint.json, which both programs use: any bytes are
// read without harm, and a record it accepts reads back unchanged from the text the writer makes.
#include "common/endpoint.hpp"
#include "common/utf8.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velquin;
  const auto text = fuzz::as_text(data, size);
  // Both readers take text that has already been checked to be UTF-8.
  if (!utf8::is_valid(text)) return 0;
  const auto endpoint = parse_endpoint(text);
  if (!endpoint) {
    fuzz::require(!endpoint.error().empty() && endpoint.error().find(" at line ") != std::string::npos,
                  "a refusal names its place", endpoint.error());
    return 0;
  }
  const std::string written = endpoint_file_text(*endpoint);
  const auto again = parse_endpoint(written);
  fuzz::require(again.has_value(), "the written form reads back", written);
  fuzz::require(*again == *endpoint, "the written form keeps every field", written);
  return 0;
}
