// fault_writer: one of the desktop program's file writes, done through the program's own code over
// and over, so that a test can kill the process at any point of a write.
//   fault_writer endpoint|settings|key FIRST
// Write number n (from FIRST on) writes a text of its own; once it has returned, n is printed on
// standard output. HOME and XDG_DATA_HOME say where the files go, as for the desktop program.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/credentials.hpp"
#include "fault_texts.hpp"
#include "mcp/state/discovery.hpp"
#include "mcp/state/settings.hpp"
#include "core/state.hpp"

int main(int argc, char** argv) {
  using namespace velquin;
  if (argc != 3) {
    std::fprintf(stderr, "usage: fault_writer endpoint|settings|key FIRST\n");
    return 2;
  }
  const std::string_view what = argv[1];
  const auto app_data = resolve_app_data_dir();
  if (!app_data) {
    std::fprintf(stderr, "fault_writer: %s\n", app_data.error().c_str());
    return 1;
  }
  KeyFileStore keys;
  for (std::uint64_t n = std::strtoull(argv[2], nullptr, 10);; ++n) {
    if (what == "endpoint") {
      if (auto written = mcp::write_endpoint_file(*app_data, fault::endpoint_of(n)); !written) {
        std::fprintf(stderr, "fault_writer: %s\n", written.error().message().c_str());
        return 1;
      }
    } else if (what == "settings") {
      mcp::save_agent_settings(*app_data, fault::settings_of(n));
    } else if (what == "key") {
      if (auto saved = keys.key_file_save(fault::key_of(n)); !saved) {
        std::fprintf(stderr, "fault_writer: %s\n", saved.error().c_str());
        return 1;
      }
    } else {
      return 2;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(n));
    std::fflush(stdout);
  }
}
