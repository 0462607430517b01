#include "common/utf8.hpp"

#include <cstddef>

namespace velquin::utf8 {
namespace {

unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// Allowed range of the second byte after a lead byte; narrower than 80..BF for the leads whose
// plain range would admit overlong forms, surrogates or values above U+10FFFF.
void second_byte_range(unsigned char lead, unsigned char& lo, unsigned char& hi) {
  lo = 0x80;
  hi = 0xBF;
  if (lead == 0xE0) lo = 0xA0;
  if (lead == 0xED) hi = 0x9F;
  if (lead == 0xF0) lo = 0x90;
  if (lead == 0xF4) hi = 0x8F;
}

std::size_t expected_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// How many bytes at s[i] belong to one well-formed sequence (complete == true), or how many form
// the maximal prefix of one that is cut short or broken (complete == false; at least 1).
std::size_t scan_sequence(std::string_view s, std::size_t i, bool& complete) {
  const unsigned char lead = byte_at(s, i);
  const std::size_t want = expected_length(lead);
  complete = false;
  if (want == 0) return 1;
  std::size_t k = 1;
  for (; k < want; ++k) {
    if (i + k >= s.size()) return k;
    unsigned char lo = 0x80, hi = 0xBF;
    if (k == 1) second_byte_range(lead, lo, hi);
    const unsigned char next = byte_at(s, i + k);
    if (next < lo || next > hi) return k;
  }
  complete = true;
  return want;
}

char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(byte_at(s, i + k)); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Start of the character that ends just before `end` in valid UTF-8.
std::size_t previous_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (byte_at(s, i) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

bool is_valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    bool complete = false;
    const std::size_t len = scan_sequence(bytes, i, complete);
    if (!complete) return false;
    i += len;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    bool complete = false;
    const std::size_t len = scan_sequence(bytes, i, complete);
    if (complete)
      out.append(bytes.substr(i, len));
    else
      out.append(replacement);
    i += len;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    bool complete = false;
    const std::size_t len = scan_sequence(text, begin, complete);
    if (!complete || !is_white_space(decode(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    bool complete = false;
    const std::size_t len = scan_sequence(text, start, complete);
    if (!complete || start + len != end || !is_white_space(decode(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace velquin::utf8
