// The agent access window and the agent activity log viewer, opened from the Help menu and from the
// front end.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "framework/app.hpp"

namespace velquin {

inline constexpr std::string_view agent_window_label = "agent";
inline constexpr std::string_view agent_window_title = "Agent access (BETA) \u2014 Velquin Tessara Uploader";

// Focuses the agent window when it exists; otherwise builds it and places it 32 logical pixels right
// of and below the main window. Fails with the framework's text when the window cannot be built.
std::expected<void, std::string> open_agent_window(const fw::App& app);

// Makes sure `mcp/audit.jsonl` exists under `base` and shows it with the desktop's default handler
// for text files, waiting until that program ends.
std::expected<void, std::string> show_audit_log(const std::filesystem::path& base);

// The offset of the agent window from the main window: 32 logical pixels in physical pixels,
// truncated toward zero and saturated; 32 when the scale factor is unknown.
int agent_window_offset(std::expected<double, std::string> scale_factor);

}  // namespace velquin
