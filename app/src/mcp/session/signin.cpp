#include "mcp/session/signin.hpp"

#include <cstdio>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/settings.hpp"
#include "context/url.hpp"
#include "mcp/records/confirm.hpp"  // now_ms
#include "mcp/routes/documents.hpp"  // parse_document_json
#include "mcp/session/internal.hpp"  // is_loopback_host
#include "core/key_claims.hpp"
#include "velquin_signin_scripts.hpp"

namespace velquin::mcp {

namespace {

using json = nlohmann::json;

TokenResult failure(SigninError::Kind kind, std::string text = {}) {
  return std::unexpected(SigninError{kind, std::move(text)});
}

// ---- a record read from JSON: an object by its names, or an array of its values in order ----

using Value = nlohmann::ordered_json;

struct RecordRead {
  std::vector<std::optional<Value>> values;  // by name; none when absent
};

std::expected<RecordRead, std::string> read_record(std::string_view text, std::string_view record,
                                                   const std::vector<std::string_view>& names) {
  // Refuses a repeated key, trailing text and too deep a value.
  auto parsed = parse_document_json(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Value& value = *parsed;
  const std::string expected = "expected struct " + std::string(record);
  RecordRead read;
  if (value.is_object()) {
    for (const auto name : names) {
      const auto it = value.find(name);
      if (it == value.end()) {
        read.values.emplace_back();
      } else {
        read.values.emplace_back(std::move(*it));
      }
    }
    return read;
  }
  if (value.is_array()) {
    if (value.size() != names.size()) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", " + expected + " with " +
                             std::to_string(names.size()) + " elements");
    }
    for (auto& element : value) read.values.emplace_back(std::move(element));
    return read;
  }
  return std::unexpected("invalid type: " + std::string(value.type_name()) + ", " + expected);
}

std::string wrong_type(std::string_view field, const Value& value, std::string_view wanted) {
  return "invalid type for `" + std::string(field) + "`: " + std::string(value.type_name()) + ", expected " +
         std::string(wanted);
}

// An optional text: absent or null is none.
std::expected<std::optional<std::string>, std::string> optional_text(const std::optional<Value>& value,
                                                                     std::string_view field) {
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) return std::unexpected(wrong_type(field, *value, "a string"));
  return value->get<std::string>();
}

// An optional unsigned 64-bit integer: absent or null is none; a fraction or a negative is wrong.
std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const std::optional<Value>& value,
                                                                      std::string_view field) {
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::unexpected(wrong_type(field, *value, "an unsigned integer of 64 bits"));
}

std::uint64_t seconds_to_ms(std::uint64_t seconds) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return seconds > max / 1000 ? max : seconds * 1000;
}

}  // namespace

std::string signin_error_text(const SigninError& error) {
  switch (error.kind) {
    case SigninError::Kind::NoSession:
      return "Nobody is signed in to Tessara.";
    case SigninError::Kind::WindowNotOpen:
      return "The Tessara sign-in window is not open.";
    case SigninError::Kind::Unusable:
      return "Tessara returned an unusable session (" + error.text + ").";
    case SigninError::Kind::Timeout:
      return "Tessara did not answer in time.";
  }
  return {};
}

// ---- the page's answer and the token's claims ----

std::expected<TokenMessage, std::string> read_token_message(std::string_view text) {
  auto record = read_record(text, "TokenMessage", {"ok", "token", "reason"});
  if (!record) return std::unexpected(std::move(record.error()));
  const auto& ok = record->values[0];
  if (!ok) return std::unexpected(std::string("missing field `ok`"));
  if (!ok->is_boolean()) return std::unexpected(wrong_type("ok", *ok, "a boolean"));
  auto token = optional_text(record->values[1], "token");
  if (!token) return std::unexpected(std::move(token.error()));
  auto reason = optional_text(record->values[2], "reason");
  if (!reason) return std::unexpected(std::move(reason.error()));
  return TokenMessage{ok->get<bool>(), std::move(*token), std::move(*reason)};
}

std::expected<TokenClaims, std::string> read_session_claims(std::string_view text) {
  auto record = read_record(text, "Claims", {"sub", "exp", "iat"});
  if (!record) return std::unexpected(std::move(record.error()));
  auto sub = optional_text(record->values[0], "sub");
  if (!sub) return std::unexpected(std::move(sub.error()));
  auto exp = optional_u64(record->values[1], "exp");
  if (!exp) return std::unexpected(std::move(exp.error()));
  auto iat = optional_u64(record->values[2], "iat");
  if (!iat) return std::unexpected(std::move(iat.error()));
  return TokenClaims{std::move(*sub), *exp, *iat};
}

std::optional<SessionToken> decode_session_claims(std::string_view token) {
  const auto payload = decode_token_payload(token);
  if (!payload) return std::nullopt;
  const auto claims = read_session_claims(*payload);
  if (!claims || !claims->sub || claims->sub->empty() || !claims->exp || !claims->iat) return std::nullopt;
  return SessionToken{std::string(token), *claims->sub, seconds_to_ms(*claims->exp), seconds_to_ms(*claims->iat)};
}

TokenResult parse_token_message(std::string_view payload) {
  auto message = read_token_message(payload);
  if (!message) return failure(SigninError::Kind::Unusable, "unreadable answer: " + message.error());
  if (message->ok) {
    if (!message->token) return failure(SigninError::Kind::NoSession);
    auto token = decode_session_claims(*message->token);
    if (!token) return failure(SigninError::Kind::Unusable, "the session token could not be read");
    return std::move(*token);
  }
  if (!message->reason || *message->reason == "no-session") return failure(SigninError::Kind::NoSession);
  return failure(SigninError::Kind::Unusable, *message->reason);
}

void on_session_token_event(TokenAnswerSlot& slot, std::string_view payload) {
  // Read before the lock: the lock guards only the hand-over.
  TokenResult outcome = parse_token_message(payload);
  std::optional<fw::OneShotSender<TokenResult>> sender;
  {
    std::lock_guard lock(slot.mutex);
    sender = std::exchange(slot.sender, std::nullopt);
  }
  if (sender) sender->send(std::move(outcome));
}

// ---- the window ----

std::string signin_page_address() {
  std::string root = webapp_root();
  if (root.empty() || root.back() != '/') root += '/';
  return root;
}

namespace {

std::string signin_script() {
  static const std::string text = [] {
    auto found = signin_script_files().get("/signin.js");
    if (!found) {
      std::fprintf(stderr, "the sign-in page script is missing from the build\n");
      std::abort();
    }
    return *found;
  }();
  return text;
}

}  // namespace

std::expected<fw::WindowOptions, std::string> signin_window_options() {
  const std::string address = signin_page_address();
  auto parsed = parse_url(address);
  if (!parsed) return std::unexpected("bad sign-in URL: " + parsed.error());
  if (parsed->scheme != "https") return std::unexpected("bad sign-in URL: the web app is reached over https only");
  const std::string origin = url_origin(*parsed);

  fw::WindowOptions options;
  options.label = std::string(kSigninWindowLabel);
  options.title = std::string(kSigninWindowTitle);
  options.url = address;
  options.width = 520;
  options.height = 720;
  options.resizable = true;
  options.drag_drop = false;
  options.menu_bar = false;
  // The web app's page gets no way to the program's commands or pages, keeps nothing on disk, and
  // may send exactly one kind of message, its token answers, which the context's authority admits
  // only from the web app's origin in this window.
  options.command_bridge = false;
  options.ephemeral = true;
  options.refuse_app_scheme = true;
  options.channels = {{std::string(kSessionTokenEvent), origin}};
  options.init_scripts = {{signin_script(), {}}};
  // A test build's fake web app on loopback has a certificate of its own making.
  if (auto certificate = webapp_test_certificate(); certificate && is_loopback_host(parsed->host))
    options.extra_certificate = fw::ExtraCertificate{parsed->host, *certificate};
  return options;
}

std::expected<void, std::string> open_signin_window(const fw::App& app) {
  if (auto window = app.get_window(kSigninWindowLabel)) {
    // Each is asked even when the one before failed.
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
    return {};
  }
  auto options = signin_window_options();
  if (!options) return std::unexpected(options.error());
  if (auto created = app.create_window(std::move(*options)); !created)
    return std::unexpected("could not open the sign-in window: " + created.error());
  return {};
}

void hide_signin_window(const fw::App& app) {
  auto window = app.get_window(kSigninWindowLabel);
  if (!window) {
    std::fprintf(stderr, "sign-in: nothing to hide; the window is gone\n");
    return;
  }
  if (auto hidden = window->hide(); !hidden)
    std::fprintf(stderr, "sign-in: the window refused to hide: %s\n", hidden.error().c_str());
}

void close_signin_window(const fw::App& app) {
  if (auto window = app.get_window(kSigninWindowLabel)) (void)window->close();
}

void emit_identity_changed(const fw::App& app) { app.emit(std::string(kIdentityChangedEvent), nullptr); }

// ---- token requests ----

fw::Task<TokenResult> capture_session_token(fw::App app, bool skip_cache) {
  auto [sender, receiver] = fw::one_shot<TokenResult>();
  auto slot = std::make_shared<TokenAnswerSlot>();
  slot->sender.emplace(std::move(sender));

  struct Started {
    std::optional<fw::ListenerId> listener;  // none: no window, nothing registered
    std::optional<std::string> eval_error;
  };
  // The window lookup and the evaluation wait for the main thread: they run on the blocking pool so
  // that no thread of the I/O pool ever waits on it.
  // Arguments that own something are never temporaries of an awaited call: each awaited task is
  // made first, under a name (g++ 12 can destroy such temporaries twice).
  auto started_task = app.runtime().blocking([app, slot, skip_cache]() -> Started {
    auto window = app.get_window(kSigninWindowLabel);
    if (!window) return {};
    const fw::ListenerId id = window->listen(std::string(kSessionTokenEvent), [slot](const fw::Event& event) {
      on_session_token_event(*slot, event.payload.dump(-1, ' ', false, fw::Json::error_handler_t::replace));
    });
    auto evaluated = window->eval(std::string("window.__tessaraSendToken(") + (skip_cache ? "true" : "false") + ")");
    if (!evaluated) return {id, evaluated.error()};
    return {id, std::nullopt};
  });
  const Started started = co_await std::move(started_task);
  if (!started.listener) co_return failure(SigninError::Kind::WindowNotOpen);
  if (started.eval_error) {
    app.unlisten(*started.listener);
    co_return failure(SigninError::Kind::Unusable, *started.eval_error);
  }
  auto answer = co_await receiver.wait(kTokenAnswerWait);
  app.unlisten(*started.listener);
  if (!answer) co_return failure(SigninError::Kind::Timeout);
  co_return std::move(*answer);
}

TokenRequest window_token_request(fw::App app) {
  return [app](bool skip_cache) { return capture_session_token(app, skip_cache); };
}

std::uint64_t remaining_life_ms(const SessionToken& token, std::uint64_t now) {
  return token.expires_at_ms > now ? token.expires_at_ms - now : 0;
}

fw::Task<TokenResult> obtain_session_token_from(TokenRequest request) {
  auto cached = co_await request(false);
  if (!cached) co_return cached;
  if (remaining_life_ms(*cached, now_ms()) >= kMinimumTokenLifeMs) co_return cached;
  // Near its expiry the page's cache keeps handing back the same token: ask for a fresh one.
  auto fresh = co_await request(true);
  if (!fresh) co_return fresh;
  if (remaining_life_ms(*fresh, now_ms()) >= kMinimumTokenLifeMs) co_return fresh;
  co_return failure(SigninError::Kind::Unusable, "the Tessara session is expiring and could not be refreshed");
}

fw::Task<TokenResult> obtain_session_token(fw::App app) {
  auto task = obtain_session_token_from(window_token_request(std::move(app)));
  co_return co_await std::move(task);
}

McpError not_signed_in_error(const SigninError& error) {
  return McpError{
      ErrorKind::AUTH_EXPIRED, std::nullopt, false, "Not signed in to Tessara (" + signin_error_text(error) + ").",
      "Ask the user to sign in: in Velquin Tessara Uploader, open Agent access (the MCP mark in the title row, or Help > "
      "Agent access) and press 'Sign in to Tessara'. Signing in does not survive a restart of the app. Then call "
      "again; no reconnect is needed."};
}

fw::Task<std::expected<SessionToken, McpError>> session_token_for_tool(TokenRequest request, McpStateHandle agent) {
  if (!request) {
    co_return std::unexpected(McpError{ErrorKind::INTERNAL, std::nullopt, false,
                                       "No window is available to obtain a Tessara session.", std::nullopt});
  }
  auto task = obtain_session_token_from(std::move(request));
  auto token = co_await std::move(task);
  {
    auto guard = lock_agent_state(*agent);
    if (token) {
      guard->status.sign_in_expired = false;
    } else if (token.error().kind != SigninError::Kind::Timeout && guard->session_claims) {
      // Only a sign-in of this run can expire: before the first one, and after signing out, nobody
      // is signed in and the banner would tell of an expiry that never happened.
      guard->status.sign_in_expired = true;
    }
  }
  if (token) co_return std::move(*token);
  co_return std::unexpected(not_signed_in_error(token.error()));
}

// ---- the signed-in identity ----

void record_sign_in(McpState& agent, const SessionToken& token) {
  auto guard = lock_agent_state(agent);
  // The subject stands for the user: no e-mail address is stored anywhere.
  guard->status.identity.user_email = token.sub;
  guard->status.identity.user_expires_ms = token.expires_at_ms;
  guard->status.sign_in_expired = false;
  guard->session_claims = SessionClaims{token.sub, token.expires_at_ms, token.issued_at_ms};
}

void forget_sign_in(McpState& agent) {
  auto guard = lock_agent_state(agent);
  guard->status.identity.user_email.reset();
  guard->status.identity.user_expires_ms.reset();
  guard->status.sign_in_expired = false;
  guard->session_claims.reset();
}

}  // namespace velquin::mcp
