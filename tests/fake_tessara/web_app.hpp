// The fake of Tessara's web app: served over https on loopback with a certificate the test run
// makes. Its root page carries a scripted session object (window.Clerk.session), whose getToken asks
// this server what to answer, so every call is logged here with its skipCache flag; the internal
// API under /sections/data/api answers the shapes the tools and the preflight read, and every route
// can be scripted as on the fake Tessara (status, body, delay, stall).
//
// Scripting, in-process or over HTTP:
//   POST /__webapp/session  {"mode", "sub", "cached_ttl_s", "fresh_ttl_s", "message", "redirect"}
//   GET  /__webapp/token?skipCache=true|false   (what the page's getToken asks; logged)
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fake_tessara/certificate.hpp"
#include "tests/fake_tessara/fake_tessara.hpp"

namespace velquin::fake {

namespace web_app {
inline constexpr std::string_view api_path = "/sections/data/api";
inline constexpr std::string_view user_email = "ada.lovelace@example.org";
inline constexpr std::string_view default_sub = "user_2fQk7Zt";

// What the page's session object does when asked for a token.
struct SessionScript {
  enum class Mode {
    signed_out,  // the session object exists; getToken gives null
    signed_in,   // tokens of `sub`: cached ones live cached_ttl_s, fresh ones fresh_ttl_s
    no_clerk,    // the page has no window.Clerk at all (read when the page loads)
    throws,      // getToken throws an Error with `message`
    throws_plain,  // getToken throws the bare text `message` (no Error, no message property)
    never,       // getToken never settles
  };
  Mode mode = Mode::signed_out;
  std::string sub = std::string(default_sub);
  std::int64_t cached_ttl_s = 3600;
  std::int64_t fresh_ttl_s = 3600;
  std::string message = "session lookup failed";
  // When not empty, the root page sends the browser there instead (a page of another origin).
  std::string redirect;
};

nlohmann::json script_json(const SessionScript& script);
SessionScript script_from_json(const nlohmann::json& json);

// base64url of the bytes, without pad characters.
std::string base64url(std::string_view bytes);

// A token of three parts whose middle part holds {"sub","exp","iat"} as base64url without padding;
// the signature part is a fixed text that nothing checks.
std::string make_token(std::string_view sub, std::int64_t exp, std::int64_t iat);
}  // namespace web_app

class FakeWebApp {
 public:
  // A fresh certificate; https on 127.0.0.1 at a port the system chooses.
  explicit FakeWebApp(bool control_api = false);

  FakeTessara& server() { return server_; }
  const TestCertificate& certificate() const { return certificate_; }
  std::string root() const { return server_.origin(); }  // "https://127.0.0.1:{port}"
  std::string api_base() const { return root() + std::string(web_app::api_path); }

  void set_session(web_app::SessionScript script);
  web_app::SessionScript session() const;
  // The skipCache flags of the page's getToken calls, in order.
  std::vector<bool> token_requests() const;
  // The requests that reached the internal API, in order.
  std::vector<Request> api_requests() const;

  // Scripts one internal-API route: `path` below /sections/data/api.
  void api_reply(std::string path, Reply reply);

  struct Session;

 private:
  TestCertificate certificate_;
  std::shared_ptr<Session> session_;
  FakeTessara server_;
};

// The default internal API: the current user, the probed routes in the shapes the probes expect,
// jobs and sessions.
void add_internal_api_routes(FakeTessara& fake);

}  // namespace velquin::fake
