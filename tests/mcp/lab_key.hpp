// Laboratory keys for the tests: three dot-separated parts whose middle part carries the claims.
#pragma once

#include <string>

#include "tests/support/base64url.hpp"

namespace velquin::mcp::testing {

using test_support::base64url;

inline std::string lab_key(const std::string& claims_json) { return "hdr." + base64url(claims_json) + ".sig"; }

inline std::string qmeu_key() { return lab_key(R"({"facilityCode":"QMEU","laboratoryCode":"QMEU-L1"})"); }

}  // namespace velquin::mcp::testing
