// The desktop program's side of the discovery file `endpoint.json`: written at every server start,
// marked disabled when agent access is switched off, deleted at exit and at a start with agent
// access off. The record, its text and its strict reader are shared with the bridge.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "common/endpoint.hpp"

namespace velquin::mcp {

// An I/O error as the texts of agent access name it: "{description} (os error {code})".
std::string io_error_text(const std::error_code& error);

// Creates the `mcp` folder (0700) and writes the file owner-only through a temporary sibling of this
// process's own, so that a reader never meets half a file and two copies of the program never write
// into one temporary. Gives the written file's path or the failing step's error.
std::expected<std::filesystem::path, std::error_code> write_endpoint_file(const std::filesystem::path& app_data_dir,
                                                                          const Endpoint& endpoint);

// Rewrites the file with `enabled` false and every other field as read; a missing, unreadable or
// invalid file, and one that names another process, is left alone. Gives the write's error, if any.
std::optional<std::error_code> rewrite_endpoint_enabled(const std::filesystem::path& app_data_dir);

// At exit: removes the file when it still names this process. A second copy of the program that
// started its server later owns the file now, and its bridge clients must go on finding it.
// Every failure is ignored.
void delete_endpoint_file(const std::filesystem::path& app_data_dir);

// At a start with agent access off: removes a file left behind by an earlier run, unless it names
// another running copy of this program. Every failure is ignored.
void delete_stale_endpoint_file(const std::filesystem::path& app_data_dir);

}  // namespace velquin::mcp
