/*
 * Makes the secret a client has to present and judges, from header values alone, whether a request
 * may go on. The three checks share one convention: an empty optional lets the request pass, and a
 * Refusal carries the status and plain text to send. They keep no state between calls. Parsing a
 * Host or Origin only picks which refusal it gets; it never admits one.
 */
#include "mcp/server/protection.hpp"

#include <vector>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace velquin::mcp {
namespace {

// One text for an absent, malformed or wrong token, so that the answer does not tell the client
// which it was.
constexpr std::string_view kBearerRefusal = "missing or wrong bearer token";

bool visible_ascii_or_tab(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

Refusal refuse(unsigned status, std::string_view body) { return Refusal{status, std::string(body)}; }

bool is_unreserved_or_sub_delim(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_hex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// `host` is a view into the text that was parsed and must not outlive it. `port` is none both for
// "name" and for "name:".
struct Authority {
  std::string_view host;
  std::optional<std::uint32_t> port;
};

// host [":" port], host being a bracketed IP literal or a registered name / IPv4 address.
std::optional<Authority> parse_authority(std::string_view text) {
  Authority out;
  std::size_t i = 0;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // `close == 1` is the empty literal "[]".
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    for (unsigned char c : text.substr(1, close - 1)) {
      if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
    }
    out.host = text.substr(0, close + 1);
    i = close + 1;
  } else {
    while (i < text.size() && text[i] != ':') {
      if (!is_unreserved_or_sub_delim(static_cast<unsigned char>(text[i]))) return std::nullopt;
      ++i;
    }
    out.host = text.substr(0, i);
    if (out.host.empty()) return std::nullopt;
  }
  if (i == text.size()) return out;
  // Matters to the bracketed form, as in "[::1]x"; the loop over a name stops only at a colon or
  // the end.
  if (text[i] != ':') return std::nullopt;
  const auto digits = text.substr(i + 1);
  if (digits.empty()) return out;
  std::uint32_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // Each test catches a different input: "99999999999" overflows 32 bits, "80a" stops before the
  // end, and "70000" is read whole but is no port.
  if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) return std::nullopt;
  out.port = port;
  return out;
}

}  // namespace

std::string random_hex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The generator cannot fail once seeded from the kernel; without it no token is safe to hand out.
    std::fputs("agent access: the random generator failed; stopping\n", stderr);
    std::abort();
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * count);
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa7 becomes "a7".
    token.push_back(kDigits[b >> 4]);
    token.push_back(kDigits[b & 0x0f]);
  }
  // A plain clearing of memory about to be freed may be optimised away; this call is not.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

std::string generate_bearer_token() { return random_hex(32); }

std::string expected_authorization(std::string_view token) {
  std::string value = "Bearer ";
  value.append(token);
  return value;
}

std::optional<Refusal> check_bearer_token(std::string_view expected,
                                          std::optional<std::string_view> first_authorization) {
  // The size test has to come before the comparison, which reads `expected.size()` bytes from both
  // sides.
  if (!first_authorization || !visible_ascii_or_tab(*first_authorization) ||
      first_authorization->size() != expected.size() ||
      CRYPTO_memcmp(first_authorization->data(), expected.data(), expected.size()) != 0) {
    return refuse(401, kBearerRefusal);
  }
  return std::nullopt;
}

std::optional<Refusal> check_host(std::optional<std::string_view> host, std::uint16_t port) {
  if (!host) return refuse(400, "Bad Request: missing Host header");
  if (!visible_ascii_or_tab(*host)) return refuse(400, "Bad Request: Invalid Host header encoding");
  // Only the exact text passes: "127.0.0.1:05123" names the same port, but it is not what any
  // client of this endpoint sends, and nothing else may depend on how a port number is read.
  if (*host == "127.0.0.1:" + std::to_string(port)) return std::nullopt;
  // The refusal depends on the form: with port 5123, "localhost:5123" parses and gets 403, while
  // "a b" does not parse and gets 400. An empty value skips the parse and gets 403.
  if (!host->empty() && !parse_authority(*host)) return refuse(400, "Bad Request: Invalid Host header");
  return refuse(403, "Forbidden: Host header is not allowed");
}

std::optional<Refusal> check_origin(std::optional<std::string_view> origin) {
  if (!origin) return std::nullopt;
  if (!visible_ascii_or_tab(*origin)) return refuse(403, "Forbidden: Invalid Origin header encoding");
  // An origin is "null" or scheme "://" authority; whatever it names, it is refused.
  bool parses = *origin == "null";
  if (const auto sep = origin->find("://"); !parses && sep != std::string_view::npos && sep > 0) {
    const auto scheme = origin->substr(0, sep);
    bool scheme_ok = std::isalpha(static_cast<unsigned char>(scheme.front())) != 0;
    for (unsigned char c : scheme) {
      scheme_ok = scheme_ok && (std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.');
    }
    parses = scheme_ok && parse_authority(origin->substr(sep + 3)).has_value();
  }
  if (!parses) return refuse(403, "Forbidden: Invalid Origin header");
  return refuse(403, "Forbidden: Origin header is not allowed");
}

}  // namespace velquin::mcp
