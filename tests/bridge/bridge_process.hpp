// Runs the built velquin-mcp as an MCP client would: a chosen environment, standard input fed
// from a text and closed, standard output and standard error collected until it ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velquin::bridge::testing {

struct Outcome {
  int exit_code = -1;  // 128 + signal number when it was killed
  std::string out;
  std::string err;
};

// `environment` holds "NAME=value" entries and is the whole environment of the program.
Outcome run_bridge(const std::vector<std::string>& environment, std::string_view input);

}  // namespace velquin::bridge::testing
