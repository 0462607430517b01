// velquin-mcp: started by an agent's MCP client as its stdio server; finds the desktop program's
// loopback endpoint and relays the client's JSON-RPC lines to it. Standard output carries only the
// client's protocol, so every explanation goes to standard error.
#include <curl/curl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "discovery.hpp"
#include "http_client.hpp"
#include "relay.hpp"

namespace velquin::bridge {
namespace {

constexpr int fatal_startup_exit = 1;
constexpr int fatal_setup_exit = 101;

[[noreturn]] void exit_with(std::string_view text, int code) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::exit(code);
}

// A text composed at run time.
[[noreturn]] void exit_with_error(const std::string& text) { exit_with(text, fatal_startup_exit); }

// A fixed text.
[[noreturn]] void exit_with_text(std::string_view text) { exit_with(text, fatal_startup_exit); }

void bridge_main() {
  auto found = read_endpoint();
  if (!found) exit_with_error(discovery_error_text(found.error()));
  const Endpoint& endpoint = found->endpoint;
  if (!endpoint.enabled) exit_with_text(switched_off_text);

  const std::string address = probe_address(endpoint.url);
  if (!probe_endpoint(address)) exit_with_error(stale_endpoint_text(address));

  std::fprintf(stderr, "%s\n", connection_line(endpoint.url, found->path).c_str());
  std::fflush(stderr);

  auto client = HttpClient::create();
  if (!client) exit_with("velquin-mcp: could not create the HTTP client: " + client.error(), fatal_setup_exit);
  relay_loop(*client, endpoint.url, endpoint.token, STDIN_FILENO, stdout, stderr);
}

}  // namespace
}  // namespace velquin::bridge

int main() {
  // A client that stops reading must not end the relay: failed writes are ignored instead.
  std::signal(SIGPIPE, SIG_IGN);
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fputs("velquin-mcp: could not set up the HTTP library\n", stderr);
    return 101;
  }
  try {
    velquin::bridge::bridge_main();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velquin-mcp: %s\n", e.what());
    return 101;
  }
  curl_global_cleanup();
  return 0;
}
