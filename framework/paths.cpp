#include "framework/paths.hpp"

#include "framework/detail/text.hpp"

namespace fw {

namespace {

constexpr char32_t first_carrier = 0xEF80;  // carries byte 0x80; U+EFFF carries 0xFF
constexpr char32_t carrier_base = 0xEF00;

bool is_carrier(char32_t c) { return c >= first_carrier && c <= carrier_base + 0xFF; }

void append_carrier(std::string& out, unsigned char byte) {
  const char32_t c = carrier_base + byte;
  out += static_cast<char>(0xE0 | (c >> 12));
  out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (c & 0x3F));
}

}  // namespace

std::string path_for_page(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = detail::utf8_sequence_length(bytes, i);
    if (length == 0) {
      append_carrier(out, static_cast<unsigned char>(bytes[i]));
      ++i;
      continue;
    }
    const std::string_view sequence = bytes.substr(i, length);
    if (is_carrier(detail::utf8_decode(sequence))) {
      for (const char byte : sequence) append_carrier(out, static_cast<unsigned char>(byte));
    } else {
      out.append(sequence);
    }
    i += length;
  }
  return out;
}

std::string path_from_page(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = detail::utf8_sequence_length(text, i);
    if (length == 0) {  // not text: taken as the bytes it is
      out += text[i];
      ++i;
      continue;
    }
    const std::string_view sequence = text.substr(i, length);
    const char32_t c = detail::utf8_decode(sequence);
    if (is_carrier(c)) {
      out += static_cast<char>(c - carrier_base);
    } else {
      out.append(sequence);
    }
    i += length;
  }
  return out;
}

}  // namespace fw
