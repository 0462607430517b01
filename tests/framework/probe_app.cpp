// A small program on the framework, run by the GUI tests as a child process to watch what only a
// whole process shows: its exit, its signals and what its web views keep across a restart.
//
//   fw_probe_app <mode>     modes: sigterm, sigterm-early, storage-write, storage-read, close-last,
//                                  start-marks, setup-fails
//
// Prints one line per report of its page ("report <key>=<json>") and "exit-event <code>" when the
// run-event callback gets the exit event; in start-marks, also the framework's marks of its start;
// in setup-fails, whatever stops it.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <unistd.h>

#include "framework/app.hpp"
#include "framework/args.hpp"
#include "framework/trace.hpp"
#include "framework_test_pages.hpp"

namespace {

class LocalOnly : public fw::CommandAuthority {
 public:
  std::optional<std::string> authorize(std::string_view command, const fw::Caller& caller) const override {
    if (!caller.local) return "Command " + std::string(command) + " not allowed by ACL";
    return std::nullopt;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fw_probe_app <mode>\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "start-marks" || mode == "setup-fails") {
    // The marks and the stop go to standard error: into the same report as the rest, in the order
    // they happen.
    dup2(1, 2);
  }
  if (mode == "start-marks") fw::set_startup_trace(true);
  fw::Context ctx;
  ctx.product_name = "Probe";
  ctx.identifier = "io.velquin.fwprobe";
  ctx.csp = "default-src 'self'; script-src 'self'";
  ctx.assets = fwtest::pages();
  ctx.authority = std::make_shared<LocalOnly>();
  fw::WindowOptions main_window;
  main_window.label = "main";
  main_window.title = "Probe " + mode;
  main_window.url = "probe.html#" + mode;
  main_window.width = 400;
  main_window.height = 300;
  ctx.windows.push_back(main_window);
  if (mode == "close-last") {
    // A hidden window does not keep the program open.
    fw::WindowOptions hidden;
    hidden.label = "hidden";
    hidden.title = "Hidden";
    hidden.visible = false;
    ctx.windows.push_back(hidden);
  }

  auto app = fw::Builder()
                 .setup([mode](fw::App&) -> std::expected<void, std::string> {
                   if (mode == "sigterm-early") {
                     // A signal that comes while the application is still being built: the set-up
                     // goes on only once the test has sent it, which the test then says by a file.
                     std::printf("setting up\n");
                     std::fflush(stdout);
                     const std::string sent = "/tmp/fw-probe-" + std::to_string(::getpid()) + ".signalled";
                     const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
                     while (::access(sent.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until) {
                       std::this_thread::sleep_for(std::chrono::milliseconds(5));
                     }
                     ::unlink(sent.c_str());
                   }
                   if (mode == "setup-fails") return std::unexpected(std::string("the probe was told to fail"));
                   return {};
                 })
                 .invoke_handler([](fw::App& app, fw::CommandCall& call) {
                   if (call.command == "report") {
                     auto key = fw::arg<std::string>(call, "key");
                     auto value = fw::arg<fw::Json>(call, "value");
                     if (!key || !value) return call.responder.reject("bad report"), true;
                     std::printf("report %s=%s\n", key->c_str(), value->dump().c_str());
                     std::fflush(stdout);
                     call.responder.resolve(nullptr);
                     return true;
                   }
                   if (call.command == "close_main") {
                     call.responder.resolve(nullptr);
                     (void)app.get_window("main")->close();
                     return true;
                   }
                   if (call.command == "finish") {
                     call.responder.resolve(nullptr);
                     app.exit(0);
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
    if (event.kind == fw::RunEvent::Kind::Exit) {
      std::printf("exit-event %d\n", event.exit_code);
      std::fflush(stdout);
    }
  });
}
