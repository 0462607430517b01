// The Tessara base URLs both programs talk to. A release build answers the build settings; a test
// build lets VELQUIN_TEST_API_BASE and VELQUIN_TEST_WEBAPP_ROOT point the real programs at a fake
// server on loopback, and VELQUIN_TEST_WEBAPP_CA name the certificate of the fake web app.
#pragma once

#include <optional>
#include <string>

namespace velquin {

// Base URL of Tessara's public REST API (its path is "/v0"); request paths are appended to it.
std::string api_base();

// Root URL of Tessara's web app (sign-in page; the internal API lies below it).
std::string webapp_root();

// A test build only: the certificate file (PEM) of the fake web app that VELQUIN_TEST_WEBAPP_CA
// names, trusted for the web app's host besides the system's store. None in a release build.
std::optional<std::string> webapp_test_certificate();

}  // namespace velquin
