// The last check on every URL before it is sent to Tessara: it must read back exactly as written.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "records/error.hpp"

namespace velquin::mcp {

// A URL that reads back exactly as written. `text` is what the request must be sent to, unchanged.
struct CheckedUrl {
  std::string text;
  std::string scheme;  // "http" or "https"
  std::string host;    // as written: lower-case name, dotted IPv4, or "[IPv6]"
  std::optional<std::uint16_t> port;
  std::string path;                   // from its leading "/"
  std::optional<std::string> query;   // after "?", when present
  std::optional<std::string> fragment;  // after "#", when present
};

// Parses `url` the way a WHATWG URL parser would and refuses it unless writing it out again gives
// the same bytes: nothing is percent-encoded, no dot segment removed, no host or port rewritten.
// Only http and https URLs are accepted: nothing else is ever sent to Tessara.
std::expected<CheckedUrl, McpError> check_url_round_trip(std::string_view url);

}  // namespace velquin::mcp
