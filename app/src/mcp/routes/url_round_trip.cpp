#include "mcp/routes/url_round_trip.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "mcp/routes/path_text.hpp"

namespace velquin::mcp {

// A WHATWG URL parser rewrites what it does not keep as written: it lower-cases the scheme and the
// host, drops a default port, removes dot segments, turns "\" into "/", percent-encodes the bytes of
// its encode sets and non-ASCII text, maps hosts through IDNA and writes IPv4 and IPv6 hosts in
// their canonical form. A URL reads back unchanged exactly when none of these applies, which is
// what is checked here, part by part.

namespace {

constexpr std::string_view not_sent_message = "That path would not be sent as written, so it was not sent.";
constexpr std::string_view not_sent_hint =
    "Use a path exactly as tessara_find_routes lists it. No request was made.";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Bytes that the userinfo encode set would escape (all of them also outside the C0/space range).
bool escaped_in_userinfo(char c) { return std::string_view("\"#<>?`{}/:;=@[\\]^|").find(c) != std::string_view::npos; }
bool escaped_in_path(char c) { return std::string_view("\"#<>?`{}").find(c) != std::string_view::npos; }
bool escaped_in_query(char c) { return std::string_view("\"#<>'").find(c) != std::string_view::npos; }
bool escaped_in_fragment(char c) { return std::string_view("\"<>`").find(c) != std::string_view::npos; }
// Code points that make a host fail to parse, or that host parsing rewrites (percent, upper case).
bool unusable_in_domain(char c) {
  return std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos || (c >= 'A' && c <= 'Z');
}

bool userinfo_reads_back(std::string_view userinfo) {
  const auto colon = userinfo.find(':');
  const auto username = userinfo.substr(0, colon);
  const auto password = colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
  // An empty password loses its ":" and empty credentials lose their "@".
  if (colon != std::string_view::npos && password.empty()) return false;
  if (username.empty() && password.empty()) return false;
  return std::ranges::none_of(username, escaped_in_userinfo) && std::ranges::none_of(password, escaped_in_userinfo);
}

// The WHATWG form of an IPv6 address: its 16-bit groups in lower-case hexadecimal without leading
// zeros, the first longest run of two or more zero groups written "::".
std::optional<std::string> canonical_ipv6(std::string_view address) {
  std::array<unsigned char, 16> bytes{};
  const std::string text(address);
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - i > best_length) best_start = i, best_length = end - i;
    i = end;
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", groups[i]);
    out += hex;
    if (i != 7) out += ':';
  }
  return out;
}

// True when the host's last label is a number, which makes a WHATWG parser read the host as IPv4.
bool ends_in_number(std::string_view host) {
  auto labels = split_segments(host, '.');
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  const auto last = labels.back();
  if (!last.empty() && std::ranges::all_of(last, is_ascii_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::ranges::all_of(last.substr(2), is_ascii_hex);
}

bool is_canonical_ipv4(std::string_view host) {
  const auto parts = split_segments(host, '.');
  if (parts.size() != 4) return false;
  for (const auto part : parts) {
    if (part.empty() || part.size() > 3 || !std::ranges::all_of(part, is_ascii_digit)) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    if (std::stoi(std::string(part)) > 255) return false;
  }
  return true;
}

bool domain_reads_back(std::string_view host) {
  if (host.empty() || std::ranges::any_of(host, unusable_in_domain)) return false;
  // Punycode labels are validated and may be rewritten by IDNA; none of Tessara's hosts has one.
  for (const auto label : split_segments(host, '.'))
    if (ascii_lower(label.substr(0, 4)) == "xn--") return false;
  if (ends_in_number(host)) return is_canonical_ipv4(host);
  return true;
}

std::optional<CheckedUrl> parse_exactly(std::string_view url) {
  // Controls and blanks are stripped or escaped, and non-ASCII text escaped or mapped, everywhere.
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) return std::nullopt;
  }
  CheckedUrl parsed;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  parsed.scheme = std::string(url.substr(0, colon));
  if (parsed.scheme != "http" && parsed.scheme != "https") return std::nullopt;
  auto rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);

  const auto authority_end = std::min(rest.find_first_of("/?#\\"), rest.size());
  auto authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (!userinfo_reads_back(authority.substr(0, at))) return std::nullopt;
    authority.remove_prefix(at + 1);
  }

  std::string_view port_text;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto canonical = canonical_ipv6(authority.substr(1, close - 1));
    if (!canonical || *canonical != authority.substr(1, close - 1)) return std::nullopt;
    parsed.host = std::string(authority.substr(0, close + 1));
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    const auto port_colon = authority.find(':');
    const auto host = authority.substr(0, port_colon);
    if (!domain_reads_back(host)) return std::nullopt;
    parsed.host = std::string(host);
    if (port_colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(port_colon + 1);
    }
  }
  if (has_port) {
    // An empty port, a leading zero or the scheme's default port is not written back.
    if (port_text.empty() || port_text.size() > 5 || !std::ranges::all_of(port_text, is_ascii_digit) ||
        (port_text.size() > 1 && port_text[0] == '0'))
      return std::nullopt;
    const unsigned port = static_cast<unsigned>(std::stoul(std::string(port_text)));
    if (port > 65535) return std::nullopt;
    if ((parsed.scheme == "http" && port == 80) || (parsed.scheme == "https" && port == 443)) return std::nullopt;
    parsed.port = static_cast<std::uint16_t>(port);
  }

  // A special URL's path always begins with "/": an empty one is written back as "/".
  const auto path_end = std::min(rest.find_first_of("?#"), rest.size());
  const auto path = rest.substr(0, path_end);
  rest.remove_prefix(path_end);
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (path.find('\\') != std::string_view::npos || std::ranges::any_of(path, escaped_in_path)) return std::nullopt;
  for (const auto segment : split_segments(path))
    if (is_dot_segment(segment)) return std::nullopt;
  parsed.path = std::string(path);

  if (rest.starts_with('?')) {
    const auto query_end = std::min(rest.find('#'), rest.size());
    const auto query = rest.substr(1, query_end - 1);
    if (std::ranges::any_of(query, escaped_in_query)) return std::nullopt;
    parsed.query = std::string(query);
    rest.remove_prefix(query_end);
  }
  if (rest.starts_with('#')) {
    const auto fragment = rest.substr(1);
    if (std::ranges::any_of(fragment, escaped_in_fragment)) return std::nullopt;
    parsed.fragment = std::string(fragment);
  }
  parsed.text = std::string(url);
  return parsed;
}

}  // namespace

std::expected<CheckedUrl, McpError> check_url_round_trip(std::string_view url) {
  if (auto parsed = parse_exactly(url)) return std::move(*parsed);
  return std::unexpected(route_refusal(std::string(not_sent_message), std::string(not_sent_hint)));
}

}  // namespace velquin::mcp
