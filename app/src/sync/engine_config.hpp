// The upload engine's configuration file (daemon.conf for manual mode, auto.conf for auto-sync).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/types.hpp"

namespace velquin {

// A TOML basic string: double quotes, with the escapes TOML requires.
std::string toml_basic_string(std::string_view text);

// The configuration document's text: license_path, then the five folder tables in byte order of
// their names. Backslashes of the three path texts are written as "/".
std::string engine_config_text(std::string_view license_path, std::string_view raw_folder,
                               bool delete_after_upload, const std::optional<std::string>& confirmation_delay,
                               const std::filesystem::path& stubs);

// Writes the configuration into the session's config folder as `file_name` after re-creating
// missing session folders; gives the file's path or the failure text.
std::expected<std::filesystem::path, std::string> write_engine_config(
    std::string_view license_path, std::string_view raw_folder, bool delete_after_upload,
    const std::optional<std::string>& confirmation_delay, std::string_view file_name, const SessionDirs& dirs);

}  // namespace velquin
