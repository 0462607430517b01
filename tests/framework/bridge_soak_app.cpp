// A program on the framework whose page calls the core without pause for a given time, answered at
// once and from tasks, then ends through the exit path. Every answer crosses from the core to the
// page the way the program's own do; a fault in how they cross shows as a crash within a minute.
//
//   fw_bridge_soak <seconds>
//
// Prints "answered <n> wrong <m>" from the page's last tally and "exit-event <code>"; ends with 1
// when an answer was wrong or too few came.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "framework/app.hpp"
#include "framework/args.hpp"
#include "framework_test_pages.hpp"

namespace {

class LocalOnly : public fw::CommandAuthority {
 public:
  std::optional<std::string> authorize(std::string_view command, const fw::Caller& caller) const override {
    if (!caller.local) return "Command " + std::string(command) + " not allowed by ACL";
    return std::nullopt;
  }
};

// Even a slow machine answers many more in the shortest run.
constexpr std::int64_t fewest_answers = 1000;

std::atomic<std::int64_t> answered{0};
std::atomic<std::int64_t> wrong{0};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc == 2 ? std::atoi(argv[1]) : 0;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: fw_bridge_soak <seconds>\n");
    return 2;
  }
  fw::Context ctx;
  ctx.product_name = "Soak";
  ctx.identifier = "io.velquin.fwsoak";
  ctx.csp = "default-src 'self'; script-src 'self'";
  ctx.assets = fwtest::pages();
  ctx.authority = std::make_shared<LocalOnly>();
  fw::WindowOptions main_window;
  main_window.label = "main";
  main_window.title = "Soak";
  main_window.url = "soak.html";
  main_window.width = 400;
  main_window.height = 300;
  ctx.windows.push_back(main_window);

  auto app = fw::Builder()
                 .setup([seconds](fw::App& app) -> std::expected<void, std::string> {
                   std::thread([app, seconds] {
                     std::this_thread::sleep_for(std::chrono::seconds(seconds));
                     app.exit(0);
                   }).detach();
                   return {};
                 })
                 .invoke_handler([](fw::App& app, fw::CommandCall& call) {
                   if (call.command == "echo") {
                     auto value = fw::arg<fw::Json>(call, "value");
                     value ? call.responder.resolve(*value) : call.responder.reject(value.error());
                     return true;
                   }
                   if (call.command == "later") {
                     auto value = fw::arg<fw::Json>(call, "value");
                     if (!value) return call.responder.reject(value.error()), true;
                     app.runtime().spawn([v = *value, responder = std::move(call.responder)]() mutable -> fw::Task<> {
                       co_await fw::sleep_for(std::chrono::milliseconds(1));
                       responder.resolve(std::move(v));
                     });
                     return true;
                   }
                   if (call.command == "refuse") return call.responder.reject("refused as asked"), true;
                   if (call.command == "tally") {
                     auto a = fw::arg<std::int64_t>(call, "answered");
                     auto w = fw::arg<std::int64_t>(call, "wrong");
                     if (a && w) {
                       answered = *a;
                       wrong = *w;
                     }
                     call.responder.resolve(nullptr);
                     return true;
                   }
                   return false;
                 })
                 .build(std::move(ctx));
  if (!app) {
    std::fprintf(stderr, "could not build: %s\n", app.error().c_str());
    return 101;
  }
  app->run([](fw::App&, const fw::RunEvent& event) {
    if (event.kind != fw::RunEvent::Kind::Exit) return;
    const auto a = answered.load(), w = wrong.load();
    std::printf("answered %lld wrong %lld\nexit-event %d\n", static_cast<long long>(a), static_cast<long long>(w),
                event.exit_code);
    std::fflush(stdout);
    if (w != 0 || a < fewest_answers) std::_Exit(1);
  });
}
