#include "core/key_claims.hpp"

#include <string>

namespace velquin {
namespace {

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Strict base64url: no padding at all when `padded` is false, else exactly the canonical padding;
// in both forms the bits past the last whole byte must be zero.
std::optional<std::string> decode_base64url(std::string_view text, bool padded) {
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
    // Canonical: exactly as many "=" as the last group needs, and at least one.
    if (pad == 0 || (text.size() % 4) + pad != 4) return std::nullopt;
  }
  if (text.size() % 4 == 1) return std::nullopt;
  std::string bytes;
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const int value = base64url_value(c);
    if (value < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<std::string> decode_token_payload(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view middle = token.substr(first + 1);
  middle = middle.substr(0, middle.find('.'));
  auto decoded = decode_base64url(middle, false);
  if (!decoded) decoded = decode_base64url(middle, true);
  return decoded;
}

std::optional<Claims> decode_key_claims(std::string_view key) {
  const auto decoded = decode_token_payload(key);
  if (!decoded) return std::nullopt;
  auto claims = read_claims(*decoded);
  if (!claims || !claims->facility_code || claims->facility_code->empty() || !claims->laboratory_code ||
      claims->laboratory_code->empty()) {
    return std::nullopt;
  }
  return claims;
}

McpError map_key_api_status(std::uint16_t status, std::string_view body) {
  constexpr std::string_view rejected = "Invalid or expired API key. Check the key and try again.";
  constexpr std::string_view remint = "A laboratory key can only be re-minted by a laboratory manager.";
  auto record = [status](ErrorKind kind, bool retryable, std::string message,
                         std::optional<std::string> hint = std::nullopt) {
    return McpError{kind, status, retryable, std::move(message), std::move(hint)};
  };
  if (status == 401) return record(ErrorKind::KEY_REJECTED, false, std::string(rejected), std::string(remint));
  if (status == 403 && body.find("Missing Authentication Token") != std::string_view::npos) {
    return record(ErrorKind::ROUTE_GONE, false,
                  "This version of the uploader is out of date and no longer matches the Tessara API. Install "
                  "the latest uploader, then click Validate again.",
                  "Install a newer version of the uploader.");
  }
  if (status == 403) return record(ErrorKind::KEY_REJECTED, false, std::string(rejected), std::string(remint));
  if (status == 404) return record(ErrorKind::NOT_FOUND, false, "Tessara has no record of that.");
  if (status == 429) return record(ErrorKind::RATE_LIMITED, true, "Tessara is rate-limiting this app.");
  if (status == 503) return record(ErrorKind::OFFLINE, true, "Tessara is temporarily unavailable.");
  if (status >= 500 && status <= 599) {
    return record(ErrorKind::ROUTE_GONE, false, "Tessara returned an error (" + std::to_string(status) + ").");
  }
  return record(ErrorKind::ROUTE_GONE, false, "Unexpected response from Tessara (" + std::to_string(status) + ").");
}

}  // namespace velquin
