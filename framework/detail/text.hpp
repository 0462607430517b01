// Small text helpers, internal to the framework: "{}" places filled in order (g++ 12 has no <format>),
// well-formed UTF-8 sequences, and names made fit for a log line.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace fw::detail {

inline void append_as_text(std::string& out, std::string_view v) { out += v; }
inline void append_as_text(std::string& out, const char* v) { out += v; }
inline void append_as_text(std::string& out, const std::string& v) { out += v; }
inline void append_as_text(std::string& out, char v) { out += v; }
inline void append_as_text(std::string& out, bool v) { out += v ? "true" : "false"; }
template <class T>
  requires(std::is_arithmetic_v<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
void append_as_text(std::string& out, T v) {
  out += std::to_string(v);
}

// The length of the well-formed UTF-8 sequence that starts at text[i] (no overlong forms,
// surrogates or values above U+10FFFF), or 0 when none does.
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  const std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4                      ? 4
                                                                                 : 0;
  if (length == 0 || i + length > text.size()) return 0;
  const unsigned char lo = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  const unsigned char hi = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  if (at(1) < lo || at(1) > hi) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if ((at(k) & 0xC0) != 0x80) return 0;
  return length;
}

// The character of one well-formed sequence.
inline char32_t utf8_decode(std::string_view sequence) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(sequence[k])); };
  switch (sequence.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// A name chosen by a page, fit for one line of a log: a back slash, control characters (C0, DEL,
// C1) and bytes that are not UTF-8 are written as \xNN, so that a name can neither break the line
// nor pose as another one, nor drive a terminal.
inline std::string printable_name(std::string_view name) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t length = utf8_sequence_length(name, i);
    const char32_t c = length == 0 ? 0 : utf8_decode(name.substr(i, length));
    if (length != 0 && c != '\\' && c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) {
      out.append(name.substr(i, length));
      i += length;
      continue;
    }
    // One byte at a time: a control character is one or two bytes, a broken sequence its first.
    const std::size_t n = length == 0 ? 1 : length;
    for (std::size_t k = 0; k < n; ++k) {
      const auto byte = static_cast<unsigned char>(name[i + k]);
      out += "\\x";
      out += digits[byte >> 4];
      out += digits[byte & 15];
    }
    i += n;
  }
  return out;
}

inline std::string textf(std::string_view pattern) { return std::string(pattern); }

template <class First, class... Rest>
std::string textf(std::string_view pattern, const First& first, const Rest&... rest) {
  auto at = pattern.find("{}");
  if (at == std::string_view::npos) return std::string(pattern);
  std::string out(pattern.substr(0, at));
  append_as_text(out, first);
  out += textf(pattern.substr(at + 2), rest...);
  return out;
}

}  // namespace fw::detail
