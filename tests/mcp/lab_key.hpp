// Laboratory keys for the tests: three dot-separated parts whose middle part carries the claims.
#pragma once

#include <string>

namespace velquin::mcp::testing {

inline std::string base64url(const std::string& bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(value >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(alphabet[(value << (6 - bits)) & 0x3F]);
  return out;
}

inline std::string lab_key(const std::string& claims_json) { return "hdr." + base64url(claims_json) + ".sig"; }

inline std::string qmeu_key() { return lab_key(R"({"facilityCode":"QMEU","laboratoryCode":"QMEU-L1"})"); }

}  // namespace velquin::mcp::testing
