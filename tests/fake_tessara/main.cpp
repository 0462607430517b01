// fake_tessara: the fake Tessara as a program for end-to-end tests. Prints its port on the first
// line of standard output, then serves until SIGINT or SIGTERM. Tests script it over HTTP:
//   POST   /__fake/routes    {"method","path","status","headers","body"|"json","delay_ms","stall"}
//                            (or an array of them); "path" may end in "*" to match a prefix
//   GET    /__fake/requests  the log: [{"method","target","path","query","headers":[[n,v]],"body"}]
//   DELETE /__fake/requests  empties the log
// The public REST API lies under /v0 (point VELQUIN_TEST_API_BASE at http://127.0.0.1:{port}/v0),
// the web app at the root (VELQUIN_TEST_WEBAPP_ROOT=http://127.0.0.1:{port}).
#include <csignal>
#include <cstdio>
#include <exception>

#include "tests/fake_tessara/fake_tessara.hpp"

int main() {
  try {
    // Blocked before the serving thread starts, so that only sigwait below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    velquin::fake::FakeTessara fake({.control_api = true});
    std::printf("%u\n", static_cast<unsigned>(fake.port()));
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    fake.stop();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_tessara: %s\n", e.what());
    return 1;
  }
}
