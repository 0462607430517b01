// The audit log `audit.jsonl` in the `mcp` folder, with three older generations, and the recording
// of every decided tool call there and in the recent activity of the agent state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/state/state.hpp"

namespace velquin::mcp {

inline constexpr std::uint64_t kAuditRotationSize = 5 * 1024 * 1024;

struct AuditRecord {
  std::string ts;  // YYYY-MM-DDTHH:MM:SSZ
  std::string tool;
  ToolClass tool_class = ToolClass::read;
  AuditDecision decision = AuditDecision::auto_approved;
  std::optional<std::string> session;
  std::optional<std::string> actor;
  nlohmann::json args;
  std::optional<std::uint16_t> upstream_status;
  std::uint64_t duration_ms = 0;
};

// The current UTC time to the second.
std::string utc_timestamp();

// What of a call's arguments may be written to disk and shown: an object keeps its keys, in byte
// order; values stay only under the allow-listed keys, and under `method` when it names a method of
// the route manifest; every other value becomes a description.
nlohmann::json redact_arguments(const nlohmann::json& arguments);

// A record of now, with redacted arguments and duration 0.
AuditRecord build_audit_record(std::string_view tool, ToolClass tool_class, AuditDecision decision,
                               const nlohmann::json& arguments);

// One compact JSON line, keys in field order, empty optional fields left out, no line feed.
std::string audit_line(const AuditRecord& record);

// "audit.{n}.jsonl" in the `mcp` folder.
std::filesystem::path rotated_audit_name(const std::filesystem::path& app_data_dir, std::uint32_t n);

// Appends the record's line, rotating first when the current file has reached `rotation_size`.
// The log stays open between calls; each line is one append, so lines never interleave, and the
// rotation happens under a lock that no append holds, so a full file is rotated once. A log that
// was moved or deleted meanwhile is opened anew at its path. Failures go to standard error as
// "agent audit: ..." lines only.
void append_audit_record(const std::filesystem::path& app_data_dir, const AuditRecord& record,
                         std::uint64_t rotation_size = kAuditRotationSize);

// The audit line first, then the count of calls today and the recent calls of the agent state.
void record_tool_activity(McpState& state, const std::filesystem::path& app_data_dir, std::string_view tool,
                          ToolClass tool_class, AuditDecision decision, const nlohmann::json& arguments,
                          std::uint64_t duration_ms);

}  // namespace velquin::mcp
