#include "state.hpp"

#include "common/build_settings.hpp"
#include "platform/folders.hpp"

namespace velquin {

AppStateHandle new_app_state() { return std::make_shared<AppState>(); }

AppStateGuard lock_app_state(AppState& state) { return state.lock(app_state_recovery_line); }

namespace {
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }
}  // namespace

std::string mask_api_key(std::string_view key) {
  std::string masked;
  for (int i = 0; i < 8; ++i) masked += "\u2022";
  // Count characters, not bytes: every byte that does not continue a UTF-8 sequence starts one.
  std::size_t characters = 0;
  for (unsigned char byte : key)
    if (!is_continuation(byte)) ++characters;
  if (characters <= 8) return masked;
  std::size_t start = key.size();
  for (int found = 0; found < 4 && start > 0;) {
    --start;
    if (!is_continuation(static_cast<unsigned char>(key[start]))) ++found;
  }
  masked.append(key.substr(start));
  return masked;
}

std::expected<std::filesystem::path, std::string> resolve_app_data_dir() {
  return platform::app_data_dir(build::identifier);
}

std::expected<std::filesystem::path, std::string> resolve_app_roaming_dir() {
  return platform::app_roaming_dir(build::identifier);
}

}  // namespace velquin
