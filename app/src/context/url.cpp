#include "context/url.hpp"

#include <algorithm>
#include <memory>

#include <curl/curl.h>

namespace velquin {

namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// One part of the URL, or empty when the URL has none.
std::string url_part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(handle, part, &raw, flags) != CURLUE_OK || raw == nullptr) return {};
  std::unique_ptr<char, CurlTextDeleter> owned(raw);
  return std::string(raw);
}

std::string lower_ascii(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return text;
}

}  // namespace

std::expected<UrlParts, std::string> parse_url(std::string_view text) {
  UrlHandle handle(curl_url());
  if (!handle) return std::unexpected("out of memory");
  const std::string owned(text);
  // Any scheme parses, so that an address of an unexpected scheme is still compared, not dropped.
  const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(code)));
  UrlParts parts;
  parts.scheme = lower_ascii(url_part(handle.get(), CURLUPART_SCHEME));
  parts.host = lower_ascii(url_part(handle.get(), CURLUPART_HOST));
  parts.port = url_part(handle.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  parts.path = url_part(handle.get(), CURLUPART_PATH);
  parts.query = url_part(handle.get(), CURLUPART_QUERY);
  parts.fragment = url_part(handle.get(), CURLUPART_FRAGMENT);
  return parts;
}

std::string url_origin(const UrlParts& url) {
  std::string origin = url.scheme + "://" + url.host;
  if (!url.port.empty()) origin += ":" + url.port;
  return origin;
}

}  // namespace velquin
