// A fake Tessara on the loopback interface, for tests: every route answers what the test scripted
// (status, headers, body, a delay, or a stall that never finishes the answer), and every request is
// logged with its path and headers. Tests use it in-process; the program `fake_tessara` serves the
// same routes to end-to-end tests and adds a control API under /__fake/.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/fake_tessara/certificate.hpp"

namespace velquin::fake {

using Header = std::pair<std::string, std::string>;

// How an answer is kept from finishing; the connection stays open until the server stops.
enum class Stall {
  none,
  before_head,  // the request is read and nothing is ever sent back
  after_head,   // the head and half of the body are sent, the rest never comes
};

struct Reply {
  unsigned status = 200;
  std::vector<Header> headers;   // sent as given, in order; Content-Length is added
  std::string body;
  std::chrono::milliseconds delay{0};  // waited before anything is sent
  Stall stall = Stall::none;
  // When set, the answer waits until it is ready: a test holds the answer until it lets it go.
  std::shared_future<void> held;
};

// A reply of JSON text with its Content-Type.
Reply json_reply(unsigned status, std::string body);

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target up to "?"
  std::string query;   // after "?", without it
  std::vector<Header> headers;  // in the order received, names as sent
  std::string body;

  // The first header of that name (compared without regard to ASCII case).
  std::optional<std::string> header(std::string_view name) const;
};

using Handler = std::function<Reply(const Request&)>;

struct Options {
  // Serve the control API under /__fake/ (the program does; in-process tests script directly).
  bool control_api = false;
  // Install the default answers of every part of Tessara the fake knows (see default_routes.cpp).
  bool default_routes = true;
  // Serve https with this certificate instead of plain http.
  std::optional<TestCertificate> tls;
};

class FakeTessara {
 public:
  // Binds 127.0.0.1 on a port the system chooses and serves from a thread of its own.
  explicit FakeTessara(Options options = {});
  ~FakeTessara();
  FakeTessara(const FakeTessara&) = delete;
  FakeTessara& operator=(const FakeTessara&) = delete;

  unsigned short port() const { return port_; }
  std::string origin() const;       // "http://127.0.0.1:{port}", or https with a certificate
  std::string api_base() const;     // public REST API: origin + "/v0"
  std::string webapp_root() const;  // the web app: origin

  // Routes are a method and a path: exact, or ending in "*" to match every path with that prefix
  // (the longest prefix wins; an exact path beats any prefix). A later route for the same method and
  // pattern replaces the earlier one. Unrouted requests are answered 404.
  void route(std::string method, std::string pattern, Handler handler);
  void reply(std::string method, std::string pattern, Reply reply);

  std::vector<Request> requests() const;
  void clear_requests();

  // Closes the port and every open connection (stalled ones included). Idempotent.
  void stop();

  struct Routes;  // the route table and request log, shared with the serving thread

 private:
  struct Runner;
  std::shared_ptr<Routes> routes_;
  std::unique_ptr<Runner> runner_;
  unsigned short port_ = 0;
  bool tls_ = false;
  std::mutex stop_mutex_;
};

// Default answers, one function per part of Tessara; default_routes.cpp installs them all.

// The public REST API under /v0: a laboratory with one active project, answered to any bearer key
// (401 without one). GET /v0/lab/upload-location, /v0/lab/status, /v0/projects/{id}.
namespace public_api {
inline constexpr std::string_view facility_code = "QMEU";
inline constexpr std::string_view laboratory_code = "QMEU-L1";
inline constexpr std::string_view active_project = "QMEU:2026:00042";
inline constexpr std::string_view project_title = "Sample project";
}  // namespace public_api
void add_public_api_routes(FakeTessara& fake);
void add_default_routes(FakeTessara& fake);

// A loopback port on which nothing listens (bound, then released).
unsigned short closed_loopback_port();

}  // namespace velquin::fake
