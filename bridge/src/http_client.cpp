#include "http_client.hpp"

#include <curl/curl.h>

#include <climits>

#include "common/curl_session.hpp"

namespace velquin::bridge {
namespace {

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// What one exchange collects through the library's callbacks.
struct Exchange {
  std::string body;
  bool informational = false;  // the head being read belongs to a 1xx answer
  bool head_complete = false;  // the final answer's head has been read whole
  bool session_header_seen = false;
  std::optional<std::string> session_id;
};

bool is_visible_ascii_or_tab(std::string_view value) {
  for (unsigned char c : value)
    if (!((c >= 32 && c < 127) || c == '\t')) return false;
  return true;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim_header_space(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n'))
    value.remove_suffix(1);
  return value;
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new answer head: an interim 1xx answer's headers do not count.
    const auto space = line.find(' ');
    exchange.informational = space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '1';
    exchange.session_header_seen = false;
    exchange.session_id.reset();
    return length;
  }
  if (line == "\r\n" || line == "\n") {
    if (!exchange.informational) exchange.head_complete = true;
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  if (!exchange.session_header_seen && equals_ignoring_ascii_case(line.substr(0, colon), "mcp-session-id")) {
    exchange.session_header_seen = true;
    const std::string_view value = trim_header_space(line.substr(colon + 1));
    if (is_visible_ascii_or_tab(value)) exchange.session_id = std::string(value);
  }
  return length;
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * count);
  return size * count;
}

// The URL in the library's normalised form, or none when it is not an absolute http or https URL.
std::optional<std::string> normalised_url(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return std::nullopt;
  if (curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* scheme_text = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme_text, 0) != CURLUE_OK) return std::nullopt;
  CurlText scheme(scheme_text);
  if (std::string_view(scheme.get()) != "http" && std::string_view(scheme.get()) != "https") return std::nullopt;
  char* whole_text = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_URL, &whole_text, 0) != CURLUE_OK) return std::nullopt;
  CurlText whole(whole_text);
  return std::string(whole.get());
}

}  // namespace

struct HttpClient::Handle {
  CurlSession easy;
};

bool is_sendable_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<HttpClient, std::string> HttpClient::create() {
  // The discovery file names the endpoint by an http or an https URL.
  auto session = open_curl_session(CurlSecurity{"http,https", std::nullopt});
  if (!session) {
    if (session.error().kind == CurlSessionFault::Kind::no_session)
      return std::unexpected(std::string("the HTTP library could not make a client"));
    return std::unexpected(std::string(curl_easy_strerror(session.error().code)));
  }
  CURL* e = session->get();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Straight to the endpoint: an empty proxy also overrides the proxy environment variables.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  // The library cannot switch its connect limit off; this one is longer than the system's own.
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
  set(CURLOPT_TIMEOUT_MS, 0L);
  set(CURLOPT_POST, 1L);
  set(CURLOPT_HEADERFUNCTION, &on_header_line);
  set(CURLOPT_WRITEFUNCTION, &on_body_bytes);
  if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
  return HttpClient(std::make_unique<Handle>(Handle{std::move(*session)}));
}

std::expected<Reply, std::string> HttpClient::post(std::string_view url, std::string_view token,
                                                   const std::optional<std::string>& session_id,
                                                   std::string_view body) {
  const auto target = normalised_url(url);
  if (!target) return std::unexpected(std::string("builder error: the endpoint URL is not an absolute http or https URL"));
  if (!is_sendable_header_value(token))
    return std::unexpected(std::string("builder error: the token cannot stand in a header value"));
  if (session_id && !is_sendable_header_value(*session_id))
    return std::unexpected(std::string("builder error: the session id cannot stand in a header value"));

  curl_slist* raw = nullptr;
  bool listed = true;
  auto add = [&](const std::string& header) {
    curl_slist* grown = curl_slist_append(raw, header.c_str());
    if (grown == nullptr) listed = false;
    else raw = grown;
  };
  add("Authorization: Bearer " + std::string(token));
  add("Content-Type: application/json");
  add("Accept: application/json, text/event-stream");
  // "Name;" is how the library sends a header whose value is empty.
  if (session_id) add(session_id->empty() ? std::string("Mcp-Session-Id;") : "Mcp-Session-Id: " + *session_id);
  add("Expect:");
  std::unique_ptr<curl_slist, HeaderListDeleter> headers(raw);
  if (!listed) return std::unexpected(std::string("builder error: out of memory"));

  Exchange exchange;
  CURL* e = handle_->easy.get();
  CURLcode rc = curl_easy_setopt(e, CURLOPT_URL, target->c_str());
  if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_HEADERDATA, &exchange);
  if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_WRITEDATA, &exchange);
  if (rc == CURLE_OK) rc = curl_easy_perform(e);
  // The handle outlives this call's header list and exchange.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(e, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(e, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK) return Reply{status, std::move(exchange.session_id), std::move(exchange.body)};
  // Once the head has arrived the request has been answered; a body cut short counts as empty.
  if (exchange.head_complete) return Reply{status, std::move(exchange.session_id), {}};
  return std::unexpected("error sending request for url (" + *target + ")");
}

}  // namespace velquin::bridge
