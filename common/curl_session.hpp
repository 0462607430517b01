// libcurl as every HTTP client of both programs sets it up: the library's global state started once
// per process, and each session with the security settings that no client may leave out: TLS peer
// and host verification, no redirect followed by the library, the protocols it may speak, no
// signals. A client adds only what is its own (headers, time limits, callbacks) and its own texts.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velquin {

struct CurlSessionDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using CurlSession = std::unique_ptr<CURL, CurlSessionDeleter>;

struct CurlSecurity {
  // The protocols the session may speak, as the library lists them: "https", or "http,https" where
  // plain http is meant (the loopback endpoint, a test build's fake server).
  const char* protocols = "https";
  // A test build's certificate file (PEM) of a fake server on loopback, which the session trusts as
  // its certificate authorities. A release build never sets one.
  std::optional<std::string> test_ca_file;
};

struct CurlSessionFault {
  enum class Kind {
    library_not_started,  // the library's global start failed
    no_session,           // the library gave no session
    settings_refused,     // the library refused one of the security settings
  };
  Kind kind = Kind::no_session;
  CURLcode code = CURLE_FAILED_INIT;  // the library's own code
};

// The library started once per process (its start is not safe beside another thread's use of it,
// and a session made without it would start it unguarded), then one session with `security`.
std::expected<CurlSession, CurlSessionFault> open_curl_session(const CurlSecurity& security);

inline constexpr std::string_view curl_no_session_text = "the HTTP library could not start a session";
// Also for a client's own settings that the library refuses.
inline constexpr std::string_view curl_settings_refused_text = "the HTTP library refused its settings";

// The reason a session could not be had, as the clients of the desktop program tell it: the
// library's text, curl_no_session_text or curl_settings_refused_text.
std::string describe(const CurlSessionFault& fault);

// "Could not create an HTTP client: {why}"
std::string http_client_not_built_text(std::string_view why);

}  // namespace velquin
