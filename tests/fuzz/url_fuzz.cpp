// The last check on every URL sent to Tessara: a URL passes only when it would be sent exactly as
// written, and then its parts are what the text says they are.
#include <string>

#include "fuzz_input.hpp"
#include "mcp/routes/url_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velquin;
  const auto text = fuzz::as_text(data, size);
  const auto url = mcp::check_url_round_trip(text);
  if (!url) return 0;
  fuzz::require(url->text == text, "the URL is sent as written", text);
  fuzz::require(url->scheme == "http" || url->scheme == "https", "only http and https", text);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    fuzz::require(byte > 0x20 && byte < 0x7F, "only visible ASCII", text);
  }
  std::string tail = url->host;
  if (url->port) tail += ":" + std::to_string(*url->port);
  tail += url->path;
  if (url->query) tail += "?" + *url->query;
  if (url->fragment) tail += "#" + *url->fragment;
  const std::string head = url->scheme + "://";
  fuzz::require(text.starts_with(head) && text.ends_with(tail) && text.size() >= head.size() + tail.size(),
                "the parts spell the URL", text);
  // Between the scheme and the host there is nothing, or user information ending in "@".
  const auto between = text.substr(head.size(), text.size() - head.size() - tail.size());
  fuzz::require(between.empty() || (between.ends_with('@') && between.find_first_of("/?#") == std::string_view::npos),
                "the host is the URL's host", text);
  fuzz::require(!url->host.empty() && url->path.starts_with('/'), "a host and a rooted path", text);
  const auto again = mcp::check_url_round_trip(url->text);
  fuzz::require(again.has_value() && again->host == url->host && again->path == url->path, "the check is stable", text);
  return 0;
}
