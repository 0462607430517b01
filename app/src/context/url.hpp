// The parts of an absolute URL, as the context needs them for the development address, the web
// app's origin and the address of a calling page.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velquin {

struct UrlParts {
  std::string scheme;    // lower case
  std::string host;      // lower case; IPv6 literals keep their brackets
  std::string port;      // empty when absent or the scheme's default port
  std::string path;      // "/" at least for hierarchical URLs
  std::string query;     // without "?"
  std::string fragment;  // without "#"
};

// Parses an absolute URL; the error is the parser's description.
std::expected<UrlParts, std::string> parse_url(std::string_view text);

// "scheme://host[:port]" of a parsed URL.
std::string url_origin(const UrlParts& url);

}  // namespace velquin
