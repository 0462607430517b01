// The texts of write number n of fault_writer, known to the test that reads the files back.
#pragma once

#include <cstdint>
#include <string>

#include "common/endpoint.hpp"
#include "mcp/state/settings.hpp"

namespace velquin::fault {

// Lengths vary from one write to the next, so that a file cut short or left with the tail of a
// longer one cannot pass for another write.
inline Endpoint endpoint_of(std::uint64_t n) {
  Endpoint e;
  e.enabled = n % 2 == 0;
  e.url = "http://127.0.0.1:" + std::to_string(1024 + n % 60000) + "/mcp";
  e.token = std::string(64, "0123456789abcdef"[n % 16]);
  e.pid = static_cast<std::uint32_t>(n);
  e.app_version = "0.4." + std::string(n % 5, '0') + std::to_string(n);
  return e;
}

inline mcp::Settings settings_of(std::uint64_t n) {
  return {n % 2 == 0, n % 3 != 0, n % 4 < 2 ? AccessMode::read_only : AccessMode::read_write};
}

inline std::string key_of(std::uint64_t n) {
  return "hdr." + std::string(1 + n % 97, 'k') + "." + std::to_string(n);
}

}  // namespace velquin::fault
