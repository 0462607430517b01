// A certificate made by the test run itself for the fake web app on loopback: self-signed, for the
// host 127.0.0.1 (and localhost), valid for a day. The program under test trusts it only in a test
// build, and only when told where it is.
#pragma once

#include <filesystem>
#include <string>

namespace velquin::fake {

struct TestCertificate {
  std::string certificate_pem;
  std::string key_pem;
};

// A new key and certificate each time. Throws std::runtime_error when OpenSSL fails.
TestCertificate make_loopback_certificate();

// Writes the certificate (only the certificate: the key stays in memory) as `cert.pem` in the
// folder and returns its path.
std::filesystem::path write_certificate(const TestCertificate& certificate, const std::filesystem::path& folder);

}  // namespace velquin::fake
