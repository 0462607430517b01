// What the laboratory key's own routes share with the main window's project reads: the claims a key
// carries, and the error a failed status of the public REST API becomes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "credentials.hpp"
#include "records/error.hpp"

namespace velquin {

// The decoded middle part of a dot-separated token (the text between its first "." and the next
// one, or the end): base64url without padding, else with canonical padding; in both the spare bits
// of the last character must be zero. None without a "." or when neither form decodes.
std::optional<std::string> decode_token_payload(std::string_view token);

// The claims in the key's middle part (base64url, unpadded or canonically padded, JSON); none unless
// both facilityCode and laboratoryCode are present and not empty.
std::optional<Claims> decode_key_claims(std::string_view key);

// The error of a public REST API answer whose status lies outside 200 to 299; `body` is the answer's
// whole body.
McpError map_key_api_status(std::uint16_t status, std::string_view body);

}  // namespace velquin
