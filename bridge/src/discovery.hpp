// Finding the desktop program's loopback endpoint: the discovery file, the switched-off refusal and
// the liveness probe, with the explanations written for the person who set up the MCP client.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/endpoint.hpp"

namespace velquin::bridge {

// The `mcp` folder of the desktop program's application data directory: LOCALAPPDATA (taken as
// given, an empty value included) joined with the application identifier when it is set, else
// the desktop program's own rule. None when neither gives a folder.
std::optional<std::filesystem::path> endpoint_dir();

struct NoAppDataDir {};
struct NotFound {
  std::filesystem::path path;
};
struct Unreadable {
  std::filesystem::path path;
  std::string detail;
};
using DiscoveryError = std::variant<NoAppDataDir, NotFound, Unreadable>;

struct FoundEndpoint {
  std::filesystem::path path;  // the discovery file that was read
  Endpoint endpoint;
};

// Reads endpoint.json from endpoint_dir() once.
std::expected<FoundEndpoint, DiscoveryError> read_endpoint();

// The fatal start-up text of a discovery failure (without the final line feed).
std::string discovery_error_text(const DiscoveryError& error);

// The text between the first "//" of the URL and the next "/" (or the end); empty without "//".
std::string probe_address(std::string_view url);

// True once a TCP connection to the address (a literal socket address, or host and port resolved
// by the system, every resolved address tried in order) has been made; the connection is closed at
// once. No time limit of its own.
bool probe_endpoint(std::string_view address);

extern const std::string_view switched_off_text;

// The stale-endpoint text naming the probe address.
std::string stale_endpoint_text(std::string_view address);

// "velquin-mcp: connected to {url} (endpoint {path})"
std::string connection_line(std::string_view url, const std::filesystem::path& path);

}  // namespace velquin::bridge
