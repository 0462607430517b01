/*
 * Builds the address of the web app's internal API, sends GET requests to it with the session's
 * bearer token, and turns each outcome into parsed JSON or an McpError. The coroutine hands its
 * work to the blocking function, which checks the URL, then performs one transfer per redirect hop
 * on a single curl handle under a shared deadline. The header and body callbacks fill a Transfer
 * that the loop reads together with curl's result code to choose between failure, redirect, status
 * error and answer. Query values pass from JSON through text pairs into the form-encoded string
 * that the request appends.
 */
#include "mcp/session/internal.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "common/curl_session.hpp"
#include "json/read.hpp"
#include "common/settings.hpp"
#include "context/url.hpp"
#include "mcp/routes/url_round_trip.hpp"
#include "records/text.hpp"

namespace velquin::mcp {

namespace {

using json = nlohmann::json;

// Errors mapped from an HTTP status carry that status; those for failed transfers and unreadable
// answers pass nullopt, even when a status had already arrived.
McpError record(ErrorKind kind, std::optional<std::uint16_t> status, bool retryable, std::string message,
                std::optional<std::string> hint = std::nullopt) {
  return McpError{kind, status, retryable, std::move(message), std::move(hint)};
}

}  // namespace

bool is_loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

InternalApi internal_api_for(fw::Runtime& runtime) {
  std::string root = webapp_root();
  while (!root.empty() && root.back() == '/') root.pop_back();
  InternalApi api;
  // Only a pointer is kept, so the runtime must outlive this InternalApi and every copy of it.
  api.runtime = &runtime;
  api.base = root + std::string(kInternalApiPath);
  // A test build trusts the fake's own certificate, and only for a web app on loopback.
  if (auto certificate = webapp_test_certificate()) {
    // If the root cannot be parsed or names another host, extra_ca_file stays as it was and the
    // certificate is dropped.
    if (auto parts = parse_url(root); parts && is_loopback_host(parts->host)) api.extra_ca_file = std::move(certificate);
  }
  return api;
}

namespace {

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// An answer larger than this is not read further.
constexpr std::size_t kBodyLimit = 32u << 20;
// Hops count from 0 and the check sits on a redirect answer, so ten redirects are followed and the
// eleventh fails: at most 11 requests.
constexpr int kRedirectLimit = 10;

McpError client_not_built(std::string_view why) {
  return record(ErrorKind::OFFLINE, std::nullopt, true, http_client_not_built_text(why));
}

McpError timed_out() { return record(ErrorKind::TIMEOUT, std::nullopt, true, "Tessara did not answer in time."); }

McpError unreachable(std::string description) {
  return record(ErrorKind::OFFLINE, std::nullopt, true, "Could not reach Tessara.", std::move(description));
}

// A CR or LF inside a header value would end the header and start another. Tab is let through. The
// unsigned cast matters: where char is signed, a byte from 0x80 up would be negative and count as
// below 0x20.
bool has_control_character(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

// "scheme://host:port" with the port always written, so that an explicit default port and an
// implicit one compare equal.
std::optional<std::string> origin_with_port(const std::string& url) {
  CurlUrl handle(curl_url(), &curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string out = text;
    curl_free(text);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  std::ranges::transform(*host, host->begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return *scheme + "://" + *host + ":" + *port;
}

// What the two callbacks learn during one request. The loop makes a new one for each hop, so a
// redirect's body never mixes with the final answer.
struct Transfer {
  bool head_received = false;
  bool too_large = false;
  std::string body;
};

// libcurl hands over one whole header line per call, and the blank line closes the head. Returning
// anything but the full byte count would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") static_cast<Transfer*>(user)->head_received = true;
  return size * count;
}

// Called repeatedly with pieces of the body. The size is checked before appending, so a body of
// exactly 32 MiB still passes. curl reports the stop as a plain write error; too_large is what
// tells the cause.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->body.size() + size * count > kBodyLimit) {
    transfer->too_large = true;
    return 0;  // ends the transfer
  }
  transfer->body.append(data, size * count);
  return size * count;
}

std::expected<json, std::string> read_answer(std::string_view text) {
  try {
    return json_read::parse<json>(text);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::expected<json, McpError> call_internal_api_blocking(const InternalApi& api, const std::string& path,
                                                         const QueryPairs& query, const std::string& token) {
  // Only https, even to the fake web app of a test build.
  auto session = open_curl_session(CurlSecurity{"https", api.extra_ca_file});
  if (!session) return std::unexpected(client_not_built(describe(session.error())));
  CURL* curl = session->get();

  // The path must reach Tessara exactly as written; the query is added after the check.
  auto checked = check_url_round_trip(api.base + path);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // The fragment has to go before the query is added, or the query would land behind the '#' and
  // never be sent. Without a '#', find gives npos and substr keeps the whole text.
  std::string url = checked->text.substr(0, checked->text.find('#'));
  if (!query.empty()) url += (checked->query ? "&" : "?") + form_urlencode(query);
  const auto home = origin_with_port(url);
  if (!home) return std::unexpected(unreachable("the address of the internal API could not be read"));

  // A token that cannot be sent as a header value is not sent at all.
  const std::string bearer = "Authorization: Bearer " + token;
  // A null list means the request goes out without an Authorization header. The list is owned here
  // because curl only keeps the pointer, which must stay valid through every hop.
  HeaderList with_token(has_control_character(token) ? nullptr : curl_slist_append(nullptr, bearer.c_str()),
                        &curl_slist_free_all);

  char error[CURL_ERROR_SIZE] = {};
  const bool configured =
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK;
  if (!configured) return std::unexpected(client_not_built(curl_settings_refused_text));

  // The time limit holds for the whole answer, redirects included.
  const auto deadline = std::chrono::steady_clock::now() + api.total_timeout;
  for (int hop = 0;; ++hop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A remainder under one millisecond truncates to 0 and ends here. It must not reach curl,
    // where a timeout of 0 means no limit.
    if (left.count() <= 0) return std::unexpected(timed_out());
    // Only the internal API's own origin ever sees the token: a redirect elsewhere goes without it.
    const bool own_origin = origin_with_port(url) == home;
    Transfer transfer;
    // curl may fail without writing a message; clearing the buffer keeps the previous hop's text
    // from being reported, and curl_easy_strerror steps in.
    error[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Must be set on every hop: the handle keeps its options, and nullptr is what removes the
    // header left from the hop before.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, own_origin ? with_token.get() : nullptr);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(api.connect_timeout, left).count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    const CURLcode result = curl_easy_perform(curl);

    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    const auto status = static_cast<std::uint16_t>(std::clamp<long>(code, 0, 65535));
    const std::string description = error[0] != '\0' ? error : curl_easy_strerror(result);
    // Without a complete head the status decides nothing. With one, a broken transfer still counts
    // by its status: a 404 whose body was cut off is reported as a 404, and a redirect is still
    // followed.
    if (result != CURLE_OK && !transfer.head_received) {
      if (result == CURLE_OPERATION_TIMEDOUT) return std::unexpected(timed_out());
      return std::unexpected(unreachable(description));
    }
    const bool success = status >= 200 && status <= 299;
    if (result != CURLE_OK && success) {
      // Part of an answer is no answer: the tools must never take it for an empty one.
      if (transfer.too_large) {
        return std::unexpected(record(ErrorKind::ROUTE_GONE, std::nullopt, false,
                                      "Tessara sent something this app could not read.",
                                      "The answer is larger than " + std::to_string(kBodyLimit >> 20) + " MiB."));
      }
      if (result == CURLE_OPERATION_TIMEDOUT) return std::unexpected(timed_out());
      return std::unexpected(unreachable(description));
    }

    char* next = nullptr;
    // A 3xx without a usable target, such as 304, is no redirect here and ends in
    // map_session_api_status as an unexpected response.
    const bool redirect = status >= 300 && status <= 399 &&
                          curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr;
    if (redirect) {
      if (hop >= kRedirectLimit) {
        return std::unexpected(unreachable("Tessara redirected more than " + std::to_string(kRedirectLimit) + " times."));
      }
      // The text belongs to the curl handle and may vanish with the next transfer, so it is
      // copied.
      std::string target = next;
      if (!target.starts_with("https://")) return std::unexpected(unreachable("Tessara redirected away from https."));
      url = std::move(target);
      continue;
    }
    if (!success) return std::unexpected(map_session_api_status(status, path));

    const std::string text = lossy_utf8(transfer.body);
    // A successful answer with an empty or blank body is JSON null, not a parse error.
    if (trim_unicode_whitespace(text).empty()) return json(nullptr);
    auto answer = read_answer(text);
    if (!answer) {
      return std::unexpected(record(ErrorKind::ROUTE_GONE, std::nullopt, false,
                                    "Tessara sent something this app could not read.", std::move(answer.error())));
    }
    return std::move(*answer);
  }
}

// The closure owns copies of all it needs, so the worker never touches the caller's objects. api
// and token are references and must live until the work has been handed over.
fw::Task<std::expected<json, McpError>> call_internal_api(const InternalApi& api, std::string path, QueryPairs query,
                                                         const SessionToken& token) {
  // The transfer blocks for up to the whole time limit: it runs on the blocking pool.
  auto run = [api, path = std::move(path), query = std::move(query), bearer = token.token] {
    return call_internal_api_blocking(api, path, query, bearer);
  };
  // With no runtime the request runs right here and blocks the calling thread.
  if (!api.runtime) co_return run();
  auto task = api.runtime->blocking(std::move(run));
  co_return co_await std::move(task);
}

// Numbers use their JSON spelling, so 1.5 becomes "1.5"; strings go without quotes. Null, arrays
// and objects give nullopt, and query_pairs then leaves the parameter out.
std::optional<std::pair<std::string, std::string>> scalar_to_query_text(std::string_view name, const json& value) {
  if (value.is_boolean()) return std::pair{std::string(name), std::string(value.get<bool>() ? "true" : "false")};
  if (value.is_number()) return std::pair{std::string(name), value.dump()};
  if (value.is_string()) return std::pair{std::string(name), value.get<std::string>()};
  return std::nullopt;
}

QueryPairs query_pairs(const json* query) {
  QueryPairs pairs;
  if (query == nullptr || !query->is_object()) return pairs;
  // nlohmann::json keeps its members in ascending byte order of name.
  for (const auto& [name, value] : query->items()) {
    if (auto pair = scalar_to_query_text(name, value)) pairs.push_back(std::move(*pair));
  }
  return pairs;
}

// Works byte by byte on the UTF-8 text: the pair q, "a b/é" becomes "q=a+b%2F%C3%A9". An empty
// value keeps its '=' sign.
std::string form_urlencode(const QueryPairs& pairs) {
  static constexpr char hex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view text) {
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                        c == '*' || c == '-' || c == '.' || c == '_';
      if (kept) {
        out.push_back(c);
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0x0F]);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    encode(out, name);
    out.push_back('=');
    encode(out, value);
  }
  return out;
}

// Only 429 and 5xx are marked retryable, since the others would fail the same way again. The path
// arrives without its query, so query values stay out of the message.
McpError map_session_api_status(std::uint16_t status, std::string_view path) {
  if (status == 401 || status == 403) {
    return record(ErrorKind::AUTH_EXPIRED, status, false, "Tessara refused that request for this sign-in.",
                  "The session may have lapsed, or this account may not have access.");
  }
  if (status == 404 || status == 405) {
    return record(ErrorKind::ROUTE_GONE, status, false, "Tessara no longer has " + std::string(path) + ".",
                  "This uploader may be out of date.");
  }
  if (status == 429) return record(ErrorKind::RATE_LIMITED, status, true, "Tessara is rate-limiting this app.");
  if (status >= 500 && status <= 599) return record(ErrorKind::OFFLINE, status, true, "Tessara returned a server error.");
  return record(ErrorKind::INTERNAL, status, false, "Unexpected response from Tessara (" + std::to_string(status) + ").");
}

// Ignores case for ASCII letters only, whatever the locale: "Guest-7" and "guesthouse" match,
// "gues" does not. The length check comes first because std::equal reads five characters of text
// unconditionally.
bool starts_with_guest(std::string_view text) {
  if (text.size() < 5) return false;
  constexpr std::string_view guest = "guest";
  return std::equal(guest.begin(), guest.end(), text.begin(), [](char g, char c) {
    return g == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  });
}

}  // namespace velquin::mcp
