// The activity summary behind `tessara_activity_summary`: the laboratory's recent jobs and sessions
// read at once, kept to a window of days, merged newest first. It stays useful when Tessara is
// partly unavailable or its records are irregular: a failed listing is named instead of failing
// the tool, records without a readable time are kept and counted.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/runtime.hpp"
#include "records/error.hpp"
#include "mcp/session/internal.hpp"
#include "mcp/session/signin.hpp"

namespace velquin::mcp {

inline constexpr std::uint32_t kDefaultActivityDays = 30;
inline constexpr std::uint32_t kActivityLimit = 50;

// The `days` argument: a JSON number that is a non-negative integer, its low 32 bits; 30 otherwise.
std::uint32_t activity_days_argument(const nlohmann::json& arguments);

// Milliseconds since 1970 of a creation time such as "2026-03-01T10:20:30Z", read as UTC whatever
// zone it names; none when it cannot be read or lies before 1970.
std::optional<std::int64_t> parse_activity_time(std::string_view text);

using ApiResult = std::expected<nlohmann::json, McpError>;

// Both reads at once, each to its end; the results in the order given.
fw::Task<std::pair<ApiResult, ApiResult>> summarize_activity(fw::Task<ApiResult> first, fw::Task<ApiResult> second);

// The summary object out of the two reads' results (jobs, sessions), at `now_ms`.
nlohmann::json build_activity_summary(const ApiResult& jobs, const ApiResult& sessions, std::uint32_t days,
                                      std::uint32_t page_size, std::int64_t now_ms);

// Reads "/analysis/jobs" and "/analysis/sessions" (one page of `limit`, brought into 1 to 100) and
// builds the summary. Does not fail.
fw::Task<nlohmann::json> activity_summary(const InternalApi& api, const SessionToken& token, std::uint32_t days,
                                          std::uint32_t limit);

}  // namespace velquin::mcp
