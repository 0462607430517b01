// The front end's key, licence path and project commands.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/error.hpp"
#include "core/state.hpp"

namespace velquin {

// The answer of the key commands.
struct ApiKeyStatus {
  bool has_key = false;
  std::optional<std::string> hint;  // the masked key
  bool persisted = false;
  std::optional<std::string> warning;

  bool operator==(const ApiKeyStatus&) const = default;
};

// {"has_key","hint","persisted","warning"} in this order, absent values as null.
nlohmann::ordered_json api_key_status_json(const ApiKeyStatus& status);

std::expected<ApiKeyStatus, McpError> set_api_key(AppState& state, std::string_view key);
std::expected<ApiKeyStatus, McpError> get_api_key_status(AppState& state);
std::expected<bool, McpError> has_api_key(AppState& state);
ApiKeyStatus clear_api_key(AppState& state);
std::optional<std::string> get_license_path(AppState& state);
void set_license_path(AppState& state, std::string path);

}  // namespace velquin
