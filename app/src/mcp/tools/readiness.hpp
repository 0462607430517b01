// The answer of `local_get_uploader_status`: from local state only, which tools are ready and what
// the user must do for the others.
#pragma once

#include <nlohmann/json.hpp>

#include "core/state.hpp"
#include "mcp/state/state.hpp"

namespace velquin::mcp {

// Members in byte order of key; never fails and sends nothing.
nlohmann::json readiness_report(McpState& agent, AppState& state);

}  // namespace velquin::mcp
