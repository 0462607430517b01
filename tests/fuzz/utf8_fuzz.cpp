// The UTF-8 helpers every reader of bytes goes through: the check, the lossy reading and the
// white-space trim agree with each other on any bytes.
#include "common/utf8.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velquin;
  const auto bytes = fuzz::as_text(data, size);
  const bool valid = utf8::is_valid(bytes);
  const std::string text = utf8::lossy(bytes);
  fuzz::require(utf8::is_valid(text), "the lossy reading is UTF-8");
  fuzz::require(!valid || text == bytes, "valid text reads unchanged");
  fuzz::require(valid || text != bytes, "invalid bytes are changed");
  fuzz::require(text.size() <= bytes.size() * 3, "one replacement at most per byte");
  const std::string_view trimmed = utf8::trim_white_space(text);
  fuzz::require(utf8::is_valid(trimmed), "trimming cuts between characters");
  fuzz::require(text.find(trimmed) != std::string::npos, "trimming only removes");
  fuzz::require(utf8::trim_white_space(trimmed) == trimmed, "trimming twice changes nothing");
  return 0;
}
