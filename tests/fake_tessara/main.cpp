// fake_tessara: the fake Tessara as a program for end-to-end tests. Prints its port on the first
// line of standard output, then serves until SIGINT or SIGTERM. Tests script it over HTTP:
//   POST   /__fake/routes    {"method","path","status","headers","body"|"json","delay_ms","stall"}
//                            (or an array of them); "path" may end in "*" to match a prefix
//   GET    /__fake/requests  the log: [{"method","target","path","query","headers":[[n,v]],"body"}]
//   DELETE /__fake/requests  empties the log
// The public REST API lies under /v0 (point VELQUIN_TEST_API_BASE at http://127.0.0.1:{port}/v0).
//
// fake_tessara --web-app FOLDER: the fake web app instead, over https with a certificate made now
// and written to FOLDER/cert.pem (point VELQUIN_TEST_WEBAPP_ROOT at https://127.0.0.1:{port} and
// VELQUIN_TEST_WEBAPP_CA at the file). Its session is scripted with POST /__webapp/session.
#include <csignal>
#include <cstdio>
#include <exception>

#include <memory>
#include <string_view>

#include "tests/fake_tessara/fake_tessara.hpp"
#include "tests/fake_tessara/web_app.hpp"

int main(int argc, char** argv) {
  try {
    // Blocked before the serving thread starts, so that only sigwait below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::unique_ptr<velquin::fake::FakeTessara> fake;
    std::unique_ptr<velquin::fake::FakeWebApp> web_app;
    if (argc == 3 && std::string_view(argv[1]) == "--web-app") {
      web_app = std::make_unique<velquin::fake::FakeWebApp>(true);
      velquin::fake::write_certificate(web_app->certificate(), argv[2]);
      std::printf("%u\n", static_cast<unsigned>(web_app->server().port()));
    } else if (argc == 1) {
      fake = std::make_unique<velquin::fake::FakeTessara>(velquin::fake::Options{.control_api = true});
      std::printf("%u\n", static_cast<unsigned>(fake->port()));
    } else {
      std::fprintf(stderr, "usage: fake_tessara [--web-app FOLDER]\n");
      return 2;
    }
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    if (fake) fake->stop();
    if (web_app) web_app->server().stop();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_tessara: %s\n", e.what());
    return 1;
  }
}
