// The engine configuration is written by our own TOML emitter: whatever the licence path, the
// folder and the session folder hold, the document reads back with toml++ to exactly the values
// written (as UTF-8 and with "/" for "\").
#include <algorithm>
#include <optional>
#include <string>

#include <toml++/toml.h>

#include "common/utf8.hpp"
#include "fuzz_input.hpp"
#include "sync/engine_config.hpp"

namespace {

std::string engine_text(std::string_view bytes) {
  std::string text = velquin::utf8::lossy(bytes);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

void expect_text(const toml::table& doc, std::string_view where, const std::string& expected, const std::string& written) {
  const auto value = doc.at_path(where).value<std::string>();
  velquin::fuzz::require(value.has_value(), "the value is there", written);
  velquin::fuzz::require(*value == expected, "the value reads back unchanged", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velquin;
  if (size == 0) return 0;
  const bool delete_after_upload = (data[0] & 1) != 0;
  const bool with_delay = (data[0] & 2) != 0;
  const auto parts = fuzz::fields(fuzz::as_text(data + 1, size - 1), '\0', 4);
  // The delay is the program's own text; the paths come from the user and the file system.
  std::optional<std::string> delay;
  if (with_delay && utf8::is_valid(parts[3])) delay = std::string(parts[3]);
  const std::filesystem::path stubs{std::string(parts[2])};

  const std::string written = engine_config_text(parts[0], parts[1], delete_after_upload, delay, stubs);
  toml::table doc;
  try {
    doc = toml::parse(written);
  } catch (const toml::parse_error& e) {
    fuzz::broken("the document is TOML", written + "\n" + std::string(e.description()));
  }
  expect_text(doc, "license_path", engine_text(parts[0]), written);
  expect_text(doc, "folder.raw.path", engine_text(parts[1]), written);
  const std::string stub_root = engine_text(parts[2]);
  for (const char* folder : {"auxiliary", "metadata", "processed", "work"}) {
    expect_text(doc, std::string("folder.") + folder + ".path", stub_root + "/" + folder, written);
    fuzz::require(doc.at_path(std::string("folder.") + folder + ".delete_after_upload").value<bool>() == false,
                  "only the raw folder may delete", written);
  }
  fuzz::require(doc.at_path("folder.raw.delete_after_upload").value<bool>() == delete_after_upload,
                "delete_after_upload reads back", written);
  if (delay) expect_text(doc, "folder.raw.confirmation_delay", *delay, written);
  fuzz::require(doc.at_path("folder.raw.confirmation_delay").is_string() == delay.has_value(),
                "the delay is written exactly when given", written);
  return 0;
}
