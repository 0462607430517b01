// The strict reader of the agent access settings settings.json: any bytes are read without harm,
// and settings it accepts read back unchanged from the text the program writes.
#include "fuzz_input.hpp"
#include "mcp/state/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velquin;
  const auto settings = mcp::parse_settings(fuzz::as_text(data, size));
  if (!settings) return 0;
  const std::string written = mcp::settings_text(*settings);
  const auto again = mcp::parse_settings(written);
  fuzz::require(again.has_value() && *again == *settings, "the written settings read back", written);
  return 0;
}
