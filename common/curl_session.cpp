/*
 * Starts libcurl once for the process, then makes one easy handle and gives it the shared security
 * settings before the caller receives it. A failure at any of these steps comes back as a
 * CurlSessionFault naming the step, which describe turns into text.
 */
#include "common/curl_session.hpp"

#include <mutex>

#include "common/build_settings.hpp"

namespace velquin {

std::expected<CurlSession, CurlSessionFault> open_curl_session(const CurlSecurity& security) {
  using Kind = CurlSessionFault::Kind;
  // The outcome of the one start is kept: call_once does not repeat a start that failed, so later
  // calls return the same fault.
  static std::once_flag global_init;
  static CURLcode global_status = CURLE_OK;
  std::call_once(global_init, [] { global_status = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_status != CURLE_OK) return std::unexpected(CurlSessionFault{Kind::library_not_started, global_status});

  CurlSession session(curl_easy_init());
  if (!session) return std::unexpected(CurlSessionFault{Kind::no_session, CURLE_FAILED_INIT});
  CURL* curl = session.get();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    // The first refusal stays in rc and the settings after it are skipped, so the single check
    // below covers them all and reports the code of the setting that failed.
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROTOCOLS_STR, security.protocols);
  // A redirect is each client's own decision: none may carry its token to another host unseen.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // Sessions run on many threads: the library's time-outs must not raise signals.
  set(CURLOPT_NOSIGNAL, 1L);
  if constexpr (build::testing) {
    if (security.test_ca_file) set(CURLOPT_CAINFO, security.test_ca_file->c_str());
  }
  if (rc != CURLE_OK) return std::unexpected(CurlSessionFault{Kind::settings_refused, rc});
  return session;
}

std::string describe(const CurlSessionFault& fault) {
  switch (fault.kind) {
    case CurlSessionFault::Kind::library_not_started: return curl_easy_strerror(fault.code);
    case CurlSessionFault::Kind::no_session: return std::string(curl_no_session_text);
    case CurlSessionFault::Kind::settings_refused: return std::string(curl_settings_refused_text);
  }
  return curl_easy_strerror(fault.code);
}

std::string http_client_not_built_text(std::string_view why) {
  return "Could not create an HTTP client: " + std::string(why);
}

}  // namespace velquin
