// What keeps the loopback endpoint to the agent clients the user set up: the bearer token made at
// every server start, and the admission checks every request passes before the MCP transport sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velquin::mcp {

// A request turned away before the transport: the HTTP status and its plain-text body.
struct Refusal {
  unsigned status = 0;
  std::string body;
  bool operator==(const Refusal&) const = default;
};

// `bytes` bytes of the system's cryptographic generator as lower-case hexadecimal digits.
std::string random_hex(std::size_t bytes);

// 32 random bytes as 64 lower-case hexadecimal digits.
std::string generate_bearer_token();

// "Bearer {token}": what the first Authorization header must equal.
std::string expected_authorization(std::string_view token);

// The bearer check. `first_authorization` is the value of the request's first Authorization header,
// none when it has none. Visible ASCII and TAB only, equal length, then a constant-time comparison.
std::optional<Refusal> check_bearer_token(std::string_view expected,
                                          std::optional<std::string_view> first_authorization);

// The Host rule: only the exact text "127.0.0.1:{port}" with the bound port in plain decimal passes;
// an empty value is refused like any other wrong host. `host` is the first Host header, or the
// authority of an absolute request target when the request has no Host header.
std::optional<Refusal> check_host(std::optional<std::string_view> host, std::uint16_t port);

// No Origin header may be present, whatever it names.
std::optional<Refusal> check_origin(std::optional<std::string_view> origin);

}  // namespace velquin::mcp
