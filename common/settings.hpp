// The Tessara base URLs both programs talk to. A release build answers the build settings; a test
// build lets VELQUIN_TEST_API_BASE and VELQUIN_TEST_WEBAPP_ROOT point the real programs at a fake
// server on loopback.
#pragma once

#include <string>

namespace velquin {

// Base URL of Tessara's public REST API (its path is "/v0"); request paths are appended to it.
std::string api_base();

// Root URL of Tessara's web app (sign-in page; the internal API lies below it).
std::string webapp_root();

}  // namespace velquin
