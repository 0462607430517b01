#include "tests/fake_tessara/web_app.hpp"
#include "tests/support/base64url.hpp"

#include <chrono>
#include <mutex>

namespace velquin::fake {

namespace {

using nlohmann::json;

struct ModeName {
  web_app::SessionScript::Mode mode;
  std::string_view name;
};
constexpr ModeName kModes[] = {
    {web_app::SessionScript::Mode::signed_out, "signed_out"}, {web_app::SessionScript::Mode::signed_in, "signed_in"},
    {web_app::SessionScript::Mode::no_clerk, "no_clerk"},     {web_app::SessionScript::Mode::throws, "throws"},
    {web_app::SessionScript::Mode::throws_plain, "throws_plain"}, {web_app::SessionScript::Mode::never, "never"},
};

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The root page. Its session object asks this server what to answer, so that tests script it
// without touching the page, and every getToken call is logged here.
std::string root_page(bool with_clerk) {
  std::string page = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Tessara</title>
<style>body{font-family:sans-serif;margin:40px;background:#f4f6fb;color:#1d2433}
.card{background:#fff;border-radius:8px;padding:24px;box-shadow:0 1px 4px #0002}</style>
<script>
(() => {
  if (!)" + std::string(with_clerk ? "true" : "false") + R"() return;
  window.Clerk = {
    session: {
      async getToken(options) {
        const skip = !!(options && options.skipCache);
        const response = await fetch('/__webapp/token?skipCache=' + skip, { cache: 'no-store' });
        const answer = await response.json();
        if (answer.throws_plain !== undefined) throw answer.throws_plain;
        if (answer.throws !== undefined) throw new Error(answer.throws);
        return answer.token;
      },
    },
  };
})();
</script></head>
<body><div class="card"><h1>Tessara</h1><p>Sign in to continue to Tessara.</p></div></body></html>
)";
  return page;
}

}  // namespace

namespace web_app {

std::string base64url(std::string_view bytes) { return test_support::base64url(bytes); }

json script_json(const SessionScript& script) {
  std::string mode;
  for (const auto& m : kModes)
    if (m.mode == script.mode) mode = m.name;
  return json{{"mode", mode},
              {"sub", script.sub},
              {"cached_ttl_s", script.cached_ttl_s},
              {"fresh_ttl_s", script.fresh_ttl_s},
              {"message", script.message},
              {"redirect", script.redirect}};
}

SessionScript script_from_json(const json& value) {
  SessionScript script;
  const std::string mode = value.value("mode", std::string("signed_out"));
  bool known = false;
  for (const auto& m : kModes) {
    if (m.name == mode) {
      script.mode = m.mode;
      known = true;
    }
  }
  if (!known) throw std::invalid_argument("unknown session mode " + mode);
  script.sub = value.value("sub", script.sub);
  script.cached_ttl_s = value.value("cached_ttl_s", script.cached_ttl_s);
  script.fresh_ttl_s = value.value("fresh_ttl_s", script.fresh_ttl_s);
  script.message = value.value("message", script.message);
  script.redirect = value.value("redirect", script.redirect);
  return script;
}

std::string make_token(std::string_view sub, std::int64_t exp, std::int64_t iat) {
  const std::string header = base64url(R"({"alg":"RS256","typ":"JWT"})");
  const std::string claims = base64url(json{{"sub", sub}, {"exp", exp}, {"iat", iat}}.dump());
  return header + "." + claims + ".c2lnbmF0dXJlLW5vdC1jaGVja2Vk";
}

}  // namespace web_app

struct FakeWebApp::Session {
  mutable std::mutex mutex;
  web_app::SessionScript script;
};

FakeWebApp::FakeWebApp(bool control_api)
    : certificate_(make_loopback_certificate()),
      session_(std::make_shared<Session>()),
      server_(Options{.control_api = control_api, .default_routes = false, .tls = certificate_}) {
  auto session = session_;
  server_.route("GET", "/", [session](const Request&) {
    web_app::SessionScript script;
    {
      std::lock_guard lock(session->mutex);
      script = session->script;
    }
    if (!script.redirect.empty()) return Reply{.status = 302, .headers = {{"Location", script.redirect}}};
    return Reply{.status = 200,
                 .headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
                 .body = root_page(script.mode != web_app::SessionScript::Mode::no_clerk)};
  });
  // What the page's getToken gets; the skipCache flag is in the query, which the log keeps.
  server_.route("GET", "/__webapp/token", [session](const Request& request) {
    web_app::SessionScript script;
    {
      std::lock_guard lock(session->mutex);
      script = session->script;
    }
    using Mode = web_app::SessionScript::Mode;
    switch (script.mode) {
      case Mode::signed_out:
      case Mode::no_clerk:
        return json_reply(200, R"({"token":null})");
      case Mode::throws:
        return json_reply(200, json{{"throws", script.message}}.dump());
      case Mode::throws_plain:
        return json_reply(200, json{{"throws_plain", script.message}}.dump());
      case Mode::never:
        return Reply{.stall = Stall::before_head};
      case Mode::signed_in:
        break;
    }
    const bool fresh = request.query == "skipCache=true";
    const std::int64_t now = now_s();
    const std::int64_t ttl = fresh ? script.fresh_ttl_s : script.cached_ttl_s;
    return json_reply(200, json{{"token", web_app::make_token(script.sub, now + ttl, now)}}.dump());
  });
  server_.route("POST", "/__webapp/session", [session](const Request& request) {
    try {
      auto script = web_app::script_from_json(json::parse(request.body));
      std::lock_guard lock(session->mutex);
      session->script = std::move(script);
    } catch (const std::exception& e) {
      return json_reply(400, json{{"message", e.what()}}.dump());
    }
    return Reply{.status = 204};
  });
  add_internal_api_routes(server_);
}

void FakeWebApp::set_session(web_app::SessionScript script) {
  std::lock_guard lock(session_->mutex);
  session_->script = std::move(script);
}

web_app::SessionScript FakeWebApp::session() const {
  std::lock_guard lock(session_->mutex);
  return session_->script;
}

std::vector<bool> FakeWebApp::token_requests() const {
  std::vector<bool> flags;
  for (const auto& request : server_.requests())
    if (request.path == "/__webapp/token") flags.push_back(request.query == "skipCache=true");
  return flags;
}

std::vector<Request> FakeWebApp::api_requests() const {
  std::vector<Request> found;
  for (const auto& request : server_.requests())
    if (request.path.starts_with(web_app::api_path)) found.push_back(request);
  return found;
}

void FakeWebApp::api_reply(std::string path, Reply reply) {
  server_.reply("GET", std::string(web_app::api_path) + path, std::move(reply));
}

void add_internal_api_routes(FakeTessara& fake) {
  const std::string api(web_app::api_path);
  auto answer = [&](const std::string& path, json body) { fake.reply("GET", api + path, json_reply(200, body.dump())); };
  answer("/users/current", {{"email", web_app::user_email}, {"technicalUser", false}, {"firstName", "Ada"}});
  answer("/laboratories", json::array({{{"code", "QMEU-L1"}, {"name", "Imaging"}}}));
  answer("/my-experiments", {{"experiments", json::array({{{"component", "QMEU:2026:00042"}, {"title", "Sample project"}}})}});
  answer("/projects", json::array({{{"id", "QMEU:2026:00042"}}}));
  answer("/data-sources", json::array({{{"id", "ds-1"}}}));
  answer("/analysis/environments", {{"total", 1}, {"items", json::array({{{"name", "python-3.12"}}})}});
  answer("/analysis/job-templates", {{"total", 1}, {"items", json::array({{{"name", "segment"}}})}});
  answer("/analysis/jobs", {{"total", 2},
                            {"items", json::array({{{"id", "job-2"}, {"name", "segment"}, {"status", "done"},
                                                    {"createdAt", "2026-03-01T10:20:30Z"},
                                                    {"triggerer", {{"fullName", "Ada Lovelace"}}}},
                                                   {{"id", "job-1"}, {"name", "segment"}, {"status", "failed"},
                                                    {"createdAt", "2026-02-27T08:00:00Z"}, {"owner", "ada"}}})}});
  answer("/analysis/overview", {{"total", 2}, {"items", json::array()}});
  answer("/analysis/sessions", {{"total", 1},
                                {"items", json::array({{{"id", "session-1"}, {"type", "notebook"}, {"state", "running"},
                                                        {"created_at", "2026-02-28T12:00:00Z"}}})}});
}

}  // namespace velquin::fake
