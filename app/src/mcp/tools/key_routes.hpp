// The laboratory key's own routes on Tessara's public REST API: which tool may call which path with
// which method, the filling of a route's "{id}", and the checks that keep every call inside the
// key's own facility and laboratory.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/credentials.hpp"
#include "records/error.hpp"

namespace velquin::mcp {

// GET, or one of the two writing methods, which this version never sends.
enum class RouteMethod { get, write1, write2 };

struct KeyRoute {
  std::string_view tool;
  std::string_view path;  // relative to the public API's base, may hold "{id}"
  RouteMethod method;
};

// The row of the compiled-in table, by exact tool name.
std::optional<KeyRoute> key_route_for_tool(std::string_view tool);

struct FilledRoute {
  RouteMethod method;
  std::string path;
};

// The route with every "{id}" replaced by the percent-encoded id; none without a row, or when the
// path needs an id and none (or an empty one) was given.
std::optional<FilledRoute> fill_route_id(std::string_view tool, std::optional<std::string_view> id);

// An id of three non-empty ":"-separated parts whose first part is the key's facility (ASCII case
// ignored); otherwise the refusal, with nothing sent.
std::expected<void, McpError> check_project_id(const Claims& claims, std::string_view id);

// A project answer's laboratory code must be the key's own (ASCII case ignored); an absent one is
// refused too, and the answer is withheld.
std::expected<void, McpError> check_project_laboratory(const Claims& claims, std::optional<std::string_view> code);

}  // namespace velquin::mcp
