// The key file reader: any UTF-8 text is read without harm, and the entries it finds survive being
// written out and read again, so that a save never changes a key it did not mean to change.
#include "common/utf8.hpp"
#include "core/credentials.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velquin;
  const auto text = fuzz::as_text(data, size);
  // The program checks the file is UTF-8 before it parses it.
  if (!utf8::is_valid(text)) return 0;
  const KeyEntries entries = parse_key_file(text);
  for (const auto& [key, value] : entries) {
    fuzz::require(key.find_first_of("=\n") == std::string::npos, "a key holds no = and no line feed", key);
    fuzz::require(value.find('\n') == std::string::npos, "a value holds no line feed", value);
    fuzz::require(!key.starts_with('#'), "a comment is never an entry", key);
  }
  const std::string written = format_key_file(entries);
  fuzz::require(parse_key_file(written) == entries, "written entries read back", written);
  return 0;
}
