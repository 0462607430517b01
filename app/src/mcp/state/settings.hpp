// The agent access settings that outlive a run: `settings.json` in the `mcp` folder of the
// application data directory, the desktop program's one configuration file of its own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/state/state.hpp"

namespace velquin::mcp {

struct Settings {
  bool enabled = false;
  bool ever_enabled = false;
  AccessMode mode = AccessMode::read_only;
  bool operator==(const Settings&) const = default;
};

// The `mcp` folder of the application data directory.
std::filesystem::path agent_folder(const std::filesystem::path& app_data_dir);

// Creates the `mcp` folder with its parents and keeps it to its owner (0700), also when it existed.
std::error_code ensure_agent_folder(const std::filesystem::path& app_data_dir);

// The file's text: two-space indented, keys enabled, ever_enabled, mode; no line feed at the end.
std::string settings_text(const Settings& settings);

// The strict reading: an object (or an array of up to three values in key order); unknown members
// skipped; a wrong type, another mode name, a repeated member, a byte-order mark or trailing text
// make the whole file unreadable.
std::optional<Settings> parse_settings(std::string_view text);

// The largest settings file read; the program writes under a hundred bytes.
inline constexpr std::size_t settings_file_limit = 1 << 20;

// The file's settings, or the defaults when it is missing, unreadable or invalid, when it is not a
// regular file (a FIFO or a device is never waited on) or when it is larger than settings_file_limit.
Settings load_agent_settings(const std::filesystem::path& app_data_dir);

// Writes the file (owner-only, through a temporary sibling). Failures go to standard error only.
void save_agent_settings(const std::filesystem::path& app_data_dir, const Settings& settings);

// Saves the three current values of the agent state. Saves are serialised over reading the values
// and writing the file, so the file always ends with the later change.
void save_current_agent_settings(McpState& state, const std::filesystem::path& app_data_dir);

}  // namespace velquin::mcp
