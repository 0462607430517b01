/*
 * Reads JSON text piece by piece as the caller asks for it and describes the first fault with its
 * line and column. A caller walks a record with peek_value, then next_key and object_colon or
 * next_element, then a typed read or ignore_value, and finishes with end_object or end_array and
 * end_of_text. The methods share one index into the text that moves forward, so the order of calls
 * decides what is read. The parse methods build values, while their ignore counterparts check the
 * syntax and keep nothing.
 */
#include "common/strict_json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "json/read.hpp"

namespace velquin::strict_json {
namespace {

constexpr std::string_view eof_while_parsing_list = "EOF while parsing a list";
constexpr std::string_view eof_while_parsing_object = "EOF while parsing an object";
constexpr std::string_view eof_while_parsing_string = "EOF while parsing a string";
constexpr std::string_view eof_while_parsing_value = "EOF while parsing a value";
constexpr std::string_view expected_colon = "expected `:`";
constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
constexpr std::string_view expected_some_ident = "expected ident";
constexpr std::string_view expected_some_value = "expected value";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view number_out_of_range = "number out of range";
constexpr std::string_view recursion_limit_exceeded = "recursion limit exceeded";
constexpr std::string_view control_character_in_string =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view key_must_be_a_string = "key must be a string";
constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view trailing_characters = "trailing characters";
constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";

constexpr std::string_view expecting_bool = "a boolean";
constexpr std::string_view expecting_string = "a string";
constexpr std::string_view expecting_u32 = "u32";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The -1 for anything but a hexadecimal digit is what decode_hex_escape tests to refuse an escape.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Tells whether value * 10 + digit would pass the maximum, without computing it. The maximum is
// 18446744073709551615, so after 1844674407370955161 a digit up to 5 still fits and 6 does not.
bool would_overflow_u64(std::uint64_t value, unsigned digit) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return value >= max / 10 && (value > max / 10 || digit > max % 10);
}

// The same test for exponents: with the maximum at 2147483647, a 7 still fits after 214748364 and
// an 8 does not.
bool would_overflow_i32(std::int32_t value, int digit) {
  constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
  return value >= max / 10 && (value > max / 10 || digit > max % 10);
}

// The sum is formed in 64 bits, where two 32-bit values cannot overflow, and then clamped. An
// extreme exponent therefore stays extreme instead of wrapping to the other sign.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = std::int64_t{a} + b;
  if (sum > INT32_MAX) return INT32_MAX;
  if (sum < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(sum);
}

// 1e308 is the largest power of ten a double holds, hence 309 entries from 1e0 on. The table is
// filled at first use, and f64_from_parts takes its size as the limit for a single step.
const std::array<double, 309>& powers_of_ten() {
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (int e = 0; e < 309; ++e) t[e] = std::strtod(("1e" + std::to_string(e)).c_str(), nullptr);
    return t;
  }();
  return table;
}

// Shortest round-trip digits, laid out as plain decimals for moderate magnitudes and with an
// exponent beyond them ("1.5", "2.0", "1e20", "1.25e-7").
std::string describe_float_value(double value) {
  std::string out;
  // The sign bit is tested rather than value < 0, because negative zero compares equal to zero and
  // must still show as "-0.0".
  if (std::signbit(value)) out.push_back('-');
  const double magnitude = std::fabs(value);
  if (magnitude == 0.0) return out + "0.0";
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude,
                                 std::chars_format::scientific);
  if (ec != std::errc{}) return out + "NaN";
  const std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  // The scientific form has an 'e' for finite values, and f64_from_parts returns no infinity. The
  // text is split there: 1.25e-07 gives the digits "125" and the exponent -7.
  const std::size_t e_at = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_at))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::string_view exponent_text = text.substr(e_at + 1);
  // from_chars does not accept a leading plus sign, so the exponent of "1e+20" would stay 0
  // without this.
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  // kk is the position of the decimal point counted from the first digit, and k the number of
  // zeros to add after the last one. For 1500 the digits are "15" and the exponent is 3, so kk is
  // 4 and k is 2.
  const int kk = exponent + 1;  // 10^(kk-1) <= value < 10^kk
  const int k = kk - length;
  // The digits end at or before the point: 1500 becomes "15", two zeros and ".0". The bound of 16
  // keeps 1e15 plain, as 1000000000000000.0, while 1e16 has kk 17 and is written with an exponent.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls among the digits: for 1.5, kk is 1, which splits "15" into "1" and "5".
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // The value is below 1: 0.00015 has the digits "15" and kk -3, which puts three zeros after
    // the point. The smallest power of ten written this way is 1e-5; 1e-6 has kk -5 and gets an
    // exponent.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    // With several digits the point goes after the first: "125" with kk -6 gives "1.25e-7".
    out += digits.front();
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// quote_text escapes these characters even where is_printable accepts them, since a mark that
// joins the character before it would be hard to make out in a message.
bool is_grapheme_extend(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) || (c >= 0x0591 && c <= 0x05BD) ||
         (c >= 0x0610 && c <= 0x061A) || (c >= 0x064B && c <= 0x065F) || c == 0x200C ||
         (c >= 0x20D0 && c <= 0x20F0) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) ||
         (c >= 0xE0100 && c <= 0xE01EF);
}

bool is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c == 0xAD || (c >= 0x0600 && c <= 0x0605) || c == 0x061C || c == 0x06DD || c == 0x070F || c == 0x180E)
    return false;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)) return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFB) || c >= 0xFFFE) {
    // The condition around this also holds for every code point above 0xFFFF, because of c >=
    // 0xFFFE. Those must go on to the next test: 0x1F600 passes here and counts as printable.
    if (c < 0x10000) return false;
  }
  // The mask finds the last two code points of each plane, such as 0x1FFFE and 0x1FFFF.
  if ((c & 0xFFFE) == 0xFFFE || (c >= 0xE0000 && c <= 0xE0FFF) || c >= 0xF0000) return false;
  return true;
}

// The lead byte carries the length and the top bits, and each following byte six more. U+20AC
// gives E2 82 AC. Surrogates are not checked here; parse_unicode_escape combines or refuses them
// beforehand.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A text value as the fault descriptions quote it: in double quotes, with backslash escapes for
// quotes, backslashes, the usual control characters and characters that would not show.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The length comes from the lead byte alone, so the text is expected to be valid UTF-8; the
    // bound in the loop below keeps a sequence cut short from reading past the end. For C3 A9 the
    // lead gives 3, and 3 << 6 | 0x29 is 0xE9.
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = lead < 0x80 ? lead : lead < 0xE0 ? (lead & 0x1F) : lead < 0xF0 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    // The continue statements belong to the loop over the text, so a character with a short escape
    // skips the test for unprintable ones below.
    switch (c) {
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      default: break;
    }
    if (is_grapheme_extend(c) || !is_printable(c)) {
      std::array<char, 16> hex{};
      auto [end, ec] = std::to_chars(hex.data(), hex.data() + hex.size(), static_cast<std::uint32_t>(c), 16);
      out += "\\u{";
      out.append(hex.data(), end);
      out += '}';
    } else {
      append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_integer: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::negative_integer: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::floating: return "floating point `" + describe_float_value(n.f) + "`";
  }
  return {};
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

// The bytes at which a run of plain string text stops: the closing quote, the start of an escape,
// and raw control characters, which JSON forbids inside strings. Bytes from 0x80 up do not stop
// it, so UTF-8 sequences pass through whole.
bool is_escape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

}  // namespace

// For rules that find a fault without knowing where the reader stands; the caller passes the
// result through placed before reporting it.
Fault unplaced(std::string description) { return Fault{std::move(description)}; }

std::string fault_text(const Fault& fault) {
  return fault.description + " at line " + std::to_string(fault.line) + " column " + std::to_string(fault.column);
}

Fault Reader::fault_at(std::string_view description, std::size_t at) const {
  const std::size_t newline = at == 0 ? std::string_view::npos : text_.rfind('\n', at - 1);
  const std::size_t start_of_line = newline == std::string_view::npos ? 0 : newline + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < start_of_line; ++i)
    if (text_[i] == '\n') ++line;
  return Fault{std::string(description), line, at - start_of_line};
}

// Returns the first byte that is not JSON white space without consuming it, or nothing at the end
// of the text. Callers decide from that byte and eat it themselves.
std::optional<unsigned char> Reader::parse_whitespace() {
  while (auto c = peek()) {
    if (*c != ' ' && *c != '\n' && *c != '\t' && *c != '\r') return c;
    eat_char();
  }
  return std::nullopt;
}

// The caller has already eaten the first letter, so null is checked as "ull". What follows the
// word is not looked at: the x in `nullx` is left for the next structural check to refuse.
Parsed<void> Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    auto c = next_char();
    if (!c) return std::unexpected(fault(eof_while_parsing_value));
    if (*c != static_cast<unsigned char>(expected)) return std::unexpected(fault(expected_some_ident));
  }
  return {};
}

// --- the structure of a record -------------------------------------------------------------------

Parsed<unsigned char> Reader::peek_value() {
  auto peeked = parse_whitespace();
  if (!peeked) return std::unexpected(peek_fault(eof_while_parsing_value));
  return *peeked;
}

Parsed<void> Reader::end_of_text() {
  if (parse_whitespace()) return std::unexpected(peek_fault(trailing_characters));
  return {};
}

// The caller owns `first` and starts it as true for each object; it decides whether a comma must
// come before the key. The key is consumed with both quotes, and the colon is left to
// object_colon.
Parsed<std::optional<std::string>> Reader::next_key(bool& first) {
  auto peeked = parse_whitespace();
  if (!peeked) return std::unexpected(peek_fault(eof_while_parsing_object));
  // The brace stays unread for end_object, and an empty result tells the caller that there are no
  // more members.
  if (*peeked == '}') return std::nullopt;
  if (first) {
    first = false;
    if (*peeked != '"') return std::unexpected(peek_fault(key_must_be_a_string));
  } else if (*peeked == ',') {
    eat_char();
    auto after = parse_whitespace();
    if (!after) return std::unexpected(peek_fault(eof_while_parsing_value));
    // Looking past the comma lets `{"pid":1,}` be reported as a trailing comma rather than as a
    // bad key.
    if (*after == '}') return std::unexpected(peek_fault(trailing_comma));
    if (*after != '"') return std::unexpected(peek_fault(key_must_be_a_string));
  } else {
    return std::unexpected(peek_fault(expected_object_comma_or_end));
  }
  eat_char();
  auto key = parse_str();
  if (!key) return std::unexpected(key.error());
  return std::move(*key);
}

Parsed<void> Reader::object_colon() {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_fault(eof_while_parsing_object));
  if (*c != ':') return std::unexpected(peek_fault(expected_colon));
  eat_char();
  return {};
}

Parsed<void> Reader::end_object() {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_fault(eof_while_parsing_object));
  if (*c == '}') {
    eat_char();
    return {};
  }
  // After a complete walk with next_key the brace is next. Another byte appears here when the
  // caller stopped early because of a fault.
  return std::unexpected(peek_fault(*c == ',' ? trailing_comma : trailing_characters));
}

// Works like next_key for arrays: true means that the reader stands before a value with the comma
// already eaten, false that the closing bracket is next and still unread.
Parsed<bool> Reader::next_element(bool& first) {
  auto peeked = parse_whitespace();
  if (!peeked) return std::unexpected(peek_fault(eof_while_parsing_list));
  if (*peeked == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (*peeked == ',') {
    eat_char();
    auto after = parse_whitespace();
    if (!after) return std::unexpected(peek_fault(eof_while_parsing_value));
    if (*after == ']') return std::unexpected(peek_fault(trailing_comma));
    return true;
  }
  return std::unexpected(peek_fault(expected_list_comma_or_end));
}

Parsed<void> Reader::end_array() {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_fault(eof_while_parsing_list));
  if (*c == ']') {
    eat_char();
    return {};
  }
  if (*c == ',') {
    // The comma is eaten to see what it leads to: a bracket makes it a trailing comma, while a
    // further value means that the array is longer than the caller wanted.
    eat_char();
    auto after = parse_whitespace();
    return std::unexpected(peek_fault(after && *after == ']' ? trailing_comma : trailing_characters));
  }
  return std::unexpected(peek_fault(trailing_characters));
}

// --- numbers -------------------------------------------------------------------------------------

Parsed<Number> Reader::parse_integer(bool positive) {
  // The caller has already eaten a minus sign, and `positive` stands for it from here on.
  auto next = next_char();
  if (!next) return std::unexpected(fault(eof_while_parsing_value));
  if (*next == '0') {
    // A leading zero must be the whole integer part: 0.5 and 0e1 go on to parse_number, 01 is
    // refused.
    if (is_digit(peek_or_null())) return std::unexpected(peek_fault(invalid_number));
    return parse_number(positive, 0);
  }
  if (*next >= '1' && *next <= '9') {
    std::uint64_t significand = *next - '0';
    for (;;) {
      const unsigned char c = peek_or_null();
      if (!is_digit(c)) return parse_number(positive, significand);
      const unsigned digit = c - '0';
      // An integer too large for 64 bits goes on as floating point instead of failing. For
      // 18446744073709551616 the significand stops at 1844674407370955161, and the final 6, still
      // unread, is handled by parse_long_integer.
      if (would_overflow_u64(significand, digit)) {
        auto f = parse_long_integer(positive, significand);
        if (!f) return std::unexpected(f.error());
        return Number{Number::Kind::floating, 0, 0, *f};
      }
      eat_char();
      significand = significand * 10 + digit;
    }
  }
  return std::unexpected(fault(invalid_number));
}

Parsed<Number> Reader::parse_number(bool positive, std::uint64_t significand) {
  const unsigned char c = peek_or_null();
  Parsed<double> f = 0.0;
  if (c == '.') {
    f = parse_decimal(positive, significand, 0);
  } else if (c == 'e' || c == 'E') {
    f = parse_exponent(positive, significand, 0);
  } else if (positive) {
    return Number{Number::Kind::unsigned_integer, significand, 0, 0.0};
  } else {
    // Negation in unsigned arithmetic is defined for every value and wraps: 5 becomes -5 when read
    // as signed. 9223372036854775808 gives the smallest signed value and stays an integer, whereas
    // 9223372036854775809 wraps to a positive number and takes the floating branch.
    const auto negated = static_cast<std::int64_t>(std::uint64_t{0} - significand);
    // "-0" and magnitudes beyond the signed range become floating point.
    if (negated >= 0) return Number{Number::Kind::floating, 0, 0, -static_cast<double>(significand)};
    return Number{Number::Kind::negative_integer, 0, negated, 0.0};
  }
  if (!f) return std::unexpected(f.error());
  return Number{Number::Kind::floating, 0, 0, *f};
}

Parsed<double> Reader::parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent_before) {
  eat_char();
  std::int32_t exponent_after = 0;
  while (is_digit(peek_or_null())) {
    const unsigned digit = peek_or_null() - '0';
    if (would_overflow_u64(significand, digit))
      return parse_decimal_overflow(positive, significand, exponent_before + exponent_after);
    eat_char();
    significand = significand * 10 + digit;
    exponent_after -= 1;
  }
  // No digit followed the point. Text that ends at `1.` is reported as cut off, `1.x` as an
  // invalid number.
  if (exponent_after == 0) {
    if (peek()) return std::unexpected(peek_fault(invalid_number));
    return std::unexpected(peek_fault(eof_while_parsing_value));
  }
  const std::int32_t exponent = exponent_before + exponent_after;
  const unsigned char c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

// The written exponent is added to the one the fraction left: 1.5e3 arrives as 15 with -1, ends
// with exponent 2 and gives 1500.
Parsed<double> Reader::parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exponent) {
  eat_char();
  bool positive_exponent = true;
  if (peek_or_null() == '+') {
    eat_char();
  } else if (peek_or_null() == '-') {
    eat_char();
    positive_exponent = false;
  }
  auto next = next_char();
  if (!next) return std::unexpected(fault(eof_while_parsing_value));
  if (!is_digit(*next)) return std::unexpected(fault(invalid_number));
  std::int32_t exponent = *next - '0';
  while (is_digit(peek_or_null())) {
    const int digit = peek_or_null() - '0';
    // Eaten before the overflow test, so that parse_exponent_overflow goes on after this digit.
    eat_char();
    if (would_overflow_i32(exponent, digit))
      return parse_exponent_overflow(positive, significand == 0, positive_exponent);
    exponent = exponent * 10 + digit;
  }
  const std::int32_t final_exponent = positive_exponent ? saturating_add(starting_exponent, exponent)
                                                        : saturating_add(starting_exponent, -exponent);
  return f64_from_parts(positive, significand, final_exponent);
}

Parsed<double> Reader::parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exponent) {
  // An exponent beyond 32 bits needs no exact value. Upwards it is out of range unless the
  // significand is zero; downwards the result is zero, with its sign kept. The loop below still
  // consumes the remaining digits, so that the reader stands behind the number.
  if (!zero_significand && positive_exponent) return std::unexpected(fault(number_out_of_range));
  while (is_digit(peek_or_null())) eat_char();
  return positive ? 0.0 : -0.0;
}

// The significand already holds at least 19 digits, more than a double can keep, so further
// fraction digits are dropped. They lie behind the point and leave the exponent as it is.
Parsed<double> Reader::parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent) {
  while (is_digit(peek_or_null())) eat_char();
  const unsigned char c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

Parsed<double> Reader::parse_long_integer(bool positive, std::uint64_t significand) {
  std::int32_t exponent = 0;
  for (;;) {
    const unsigned char c = peek_or_null();
    if (is_digit(c)) {
      eat_char();
      // A digit left out before the point still makes the number ten times larger, so it is
      // counted in the exponent.
      exponent += 1;
    } else if (c == '.') {
      return parse_decimal(positive, significand, exponent);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent(positive, significand, exponent);
    } else {
      return f64_from_parts(positive, significand, exponent);
    }
  }
}

Parsed<double> Reader::f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent) {
  double f = static_cast<double>(significand);
  for (;;) {
    // std::abs has no valid result for INT32_MIN, so its magnitude of 2^31 is written out.
    // saturating_add can produce that exponent.
    const std::uint64_t magnitude = exponent == INT32_MIN ? std::uint64_t{1} << 31
                                                          : static_cast<std::uint64_t>(std::abs(exponent));
    if (magnitude < powers_of_ten().size()) {
      // One step suffices when the power is in the table: 125 with exponent -2 is 125 / 100.
      // Dividing by a positive power avoids negative powers of ten, most of which a double cannot
      // hold exactly.
      const double power = powers_of_ten()[magnitude];
      if (exponent >= 0) {
        f *= power;
        if (std::isinf(f)) return std::unexpected(fault(number_out_of_range));
      } else {
        f /= power;
      }
      break;
    }
    // Zero stays zero whatever the exponent, so 0e999 is accepted. The same test ends the loop
    // soon for a hugely negative exponent, once the divisions have brought f down to zero.
    if (f == 0.0) break;
    if (exponent >= 0) return std::unexpected(fault(number_out_of_range));
    // Exponents below -308 are worked off in steps: -400 takes one division by 1e308 and then one
    // by 1e92 from the table.
    f /= 1e308;
    exponent += 308;
  }
  return positive ? f : -f;
}

// Follows the grammar of parse_integer but computes nothing, so size does not matter: 1e999 is
// accepted in a skipped value, while read_u32 would report it as out of range.
Parsed<void> Reader::ignore_integer() {
  const unsigned char first = next_char_or_null();
  if (first == '0') {
    if (is_digit(peek_or_null())) return std::unexpected(peek_fault(invalid_number));
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek_or_null())) eat_char();
  } else {
    return std::unexpected(fault(invalid_number));
  }
  const unsigned char c = peek_or_null();
  if (c == '.') return ignore_decimal();
  if (c == 'e' || c == 'E') return ignore_exponent();
  return {};
}

Parsed<void> Reader::ignore_decimal() {
  eat_char();
  bool at_least_one_digit = false;
  while (is_digit(peek_or_null())) {
    eat_char();
    at_least_one_digit = true;
  }
  if (!at_least_one_digit) return std::unexpected(peek_fault(invalid_number));
  const unsigned char c = peek_or_null();
  if (c == 'e' || c == 'E') return ignore_exponent();
  return {};
}

// Eats the e and an optional sign, then insists on at least one digit.
Parsed<void> Reader::ignore_exponent() {
  eat_char();
  const unsigned char sign = peek_or_null();
  if (sign == '+' || sign == '-') eat_char();
  if (!is_digit(next_char_or_null())) return std::unexpected(fault(invalid_number));
  while (is_digit(peek_or_null())) eat_char();
  return {};
}

// --- texts ---------------------------------------------------------------------------------------
void Reader::skip_to_escape() {
  while (index_ < text_.size() && !is_escape(byte(index_))) ++index_;
}

Parsed<unsigned char> Reader::next_or_eof() {
  auto c = next_char();
  if (!c) return std::unexpected(fault(eof_while_parsing_string));
  return *c;
}

Parsed<unsigned char> Reader::peek_or_eof() const {
  auto c = peek();
  if (!c) return std::unexpected(fault(eof_while_parsing_string));
  return *c;
}

Parsed<std::uint16_t> Reader::decode_hex_escape() {
  if (index_ + 4 > text_.size()) {
    // With fewer than four bytes left the index moves to the end, so the fault is placed where the
    // text breaks off.
    index_ = text_.size();
    return std::unexpected(fault(eof_while_parsing_string));
  }
  int value = 0;
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_value(byte(index_ + k));
    // The loop goes on after a bad digit, so the index passes all four bytes before the fault is
    // reported. The mask below keeps the -1 from spoiling the shifts, and the value is discarded
    // in that case.
    if (digit < 0) valid = false;
    value = (value << 4) | (digit & 0xF);
  }
  index_ += 4;
  if (!valid) return std::unexpected(fault(invalid_escape));
  return static_cast<std::uint16_t>(value);
}

// After "\u": one code point, or a surrogate pair written as two escapes.
Parsed<void> Reader::parse_unicode_escape(std::string& out) {
  auto first = decode_hex_escape();
  if (!first) return std::unexpected(first.error());
  const std::uint16_t n1 = *first;
  // A second-half surrogate cannot come first. Values outside the surrogate range are complete
  // code points and are written at once.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return std::unexpected(fault(lone_leading_surrogate));
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return {};
  }
  for (unsigned char expected : {'\\', 'u'}) {
    auto c = peek_or_eof();
    if (!c) return std::unexpected(c.error());
    eat_char();
    if (*c != expected) return std::unexpected(fault(unexpected_end_of_hex_escape));
  }
  auto second = decode_hex_escape();
  if (!second) return std::unexpected(second.error());
  const std::uint16_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(fault(lone_leading_surrogate));
  // Each half gives ten bits. D83D and DE00 leave 0x3D and 0x200, which combine to 0xF600, and
  // adding 0x10000 gives U+1F600.
  append_utf8(out, ((char32_t{n1} - 0xD800) << 10 | (char32_t{n2} - 0xDC00)) + 0x10000);
  return {};
}

// The backslash has been eaten by parse_str; the decoded character is appended to the string being
// built.
Parsed<void> Reader::parse_escape(std::string& out) {
  auto c = next_or_eof();
  if (!c) return std::unexpected(c.error());
  switch (*c) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': return parse_unicode_escape(out);
    default: return std::unexpected(fault(invalid_escape));
  }
}

// After the opening quote.
Parsed<std::string> Reader::parse_str() {
  std::string out;
  std::size_t start = index_;
  for (;;) {
    skip_to_escape();
    if (index_ == text_.size()) return std::unexpected(fault(eof_while_parsing_string));
    const unsigned char c = byte(index_);
    // Plain text is copied in whole runs, before the byte that stopped the run is judged. In
    // `ab\ncd` the first run is "ab", the escape adds a line feed, and the next run starts behind
    // it.
    out.append(text_.substr(start, index_ - start));
    ++index_;
    if (c == '"') return out;
    if (c != '\\') return std::unexpected(fault(control_character_in_string));
    if (auto escaped = parse_escape(out); !escaped) return std::unexpected(escaped.error());
    start = index_;
  }
}

Parsed<void> Reader::ignore_escape() {
  auto c = next_or_eof();
  if (!c) return std::unexpected(c.error());
  switch (*c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return {};
    case 'u': {
      auto code = decode_hex_escape();
      if (!code) return std::unexpected(code.error());
      return {};
    }
    default: return std::unexpected(fault(invalid_escape));
  }
}

Parsed<void> Reader::ignore_str() {
  for (;;) {
    skip_to_escape();
    if (index_ == text_.size()) return std::unexpected(fault(eof_while_parsing_string));
    const unsigned char c = byte(index_);
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c != '\\') return std::unexpected(fault(control_character_in_string));
    ++index_;
    if (auto escaped = ignore_escape(); !escaped) return escaped;
  }
}

// --- skipping the values of unknown keys ---------------------------------------------------------

Parsed<void> Reader::ignore_value(std::size_t open_levels) {
  // Nesting is followed with this stack instead of recursion, so deep input does not use up the
  // call stack. Each round of the outer loop takes one scalar or opening bracket and then settles
  // what may come after it.
  std::string frames;  // enclosing '[' and '{', innermost last
  // The container that the current value lies directly in; `frames` holds those further out. It is
  // empty while the outermost value is being read.
  std::optional<unsigned char> enclosing;
  for (;;) {
    auto peeked = parse_whitespace();
    if (!peeked) return std::unexpected(peek_fault(eof_while_parsing_value));
    std::optional<unsigned char> opened;
    switch (*peeked) {
      case 'n':
        eat_char();
        if (auto r = parse_ident("ull"); !r) return r;
        break;
      case 't':
        eat_char();
        if (auto r = parse_ident("rue"); !r) return r;
        break;
      case 'f':
        eat_char();
        if (auto r = parse_ident("alse"); !r) return r;
        break;
      case '-':
        eat_char();
        if (auto r = ignore_integer(); !r) return r;
        break;
      case '"':
        eat_char();
        if (auto r = ignore_str(); !r) return r;
        break;
      case '[':
      case '{':
        // The surrounding container moves to the stack, so the depth tested below counts the
        // caller's levels, the containers already open and the new one. With `open_levels` 1, the
        // second bracket of `[[` finds one frame and counts as level 3.
        if (enclosing) frames.push_back(static_cast<char>(*enclosing));
        enclosing.reset();
        eat_char();
        // A skipped value may not nest past the bounded reader's limit either.
        if (open_levels + frames.size() + 1 > json_read::max_depth)
          return std::unexpected(fault(recursion_limit_exceeded));
        opened = *peeked;
        break;
      default:
        if (!is_digit(*peeked)) return std::unexpected(peek_fault(expected_some_value));
        if (auto r = ignore_integer(); !r) return r;
        break;
    }

    // Stays false right after an opening bracket, where a first element or the closing bracket
    // must come, and becomes true once a value is complete.
    bool accept_comma = false;
    unsigned char frame = 0;
    if (opened) {
      frame = *opened;
    } else if (enclosing) {
      accept_comma = true;
      frame = *enclosing;
      enclosing.reset();
    } else if (!frames.empty()) {
      accept_comma = true;
      frame = static_cast<unsigned char>(frames.back());
      frames.pop_back();
    } else {
      // A scalar with no container around it is the whole value.
      return {};
    }

    // Closes as many containers as end here. In `[1,[2]]` the first `]` ends the inner array and
    // takes the outer one from the stack; the second finds the stack empty and ends the value.
    for (;;) {
      auto c = parse_whitespace();
      if (!c) return std::unexpected(peek_fault(frame == '[' ? eof_while_parsing_list : eof_while_parsing_object));
      if (*c == ',' && accept_comma) {
        eat_char();
        break;
      }
      const bool closes = (*c == ']' && frame == '[') || (*c == '}' && frame == '{');
      if (!closes) {
        if (accept_comma)
          return std::unexpected(
              peek_fault(frame == '[' ? expected_list_comma_or_end : expected_object_comma_or_end));
        // The first element after an opening bracket: its byte stays unread for the next round.
        break;
      }
      eat_char();
      if (frames.empty()) return {};
      frame = static_cast<unsigned char>(frames.back());
      frames.pop_back();
      // A container that has just closed is itself a complete value in the one around it, so a
      // comma may follow.
      accept_comma = true;
    }

    // The key and colon are consumed here, so the outer loop starts at a value for arrays and
    // objects alike. After a trailing comma, an object therefore fails here with "key must be a
    // string" and an array in the next round with "expected value".
    if (frame == '{') {
      auto c = parse_whitespace();
      if (!c) return std::unexpected(peek_fault(eof_while_parsing_object));
      if (*c != '"') return std::unexpected(peek_fault(key_must_be_a_string));
      eat_char();
      if (auto r = ignore_str(); !r) return r;
      auto colon = parse_whitespace();
      if (!colon) return std::unexpected(peek_fault(eof_while_parsing_object));
      if (*colon != ':') return std::unexpected(peek_fault(expected_colon));
      eat_char();
    }
    enclosing = frame;
  }
}

// --- values of a record's fields -----------------------------------------------------------------

// The fault for a value of the wrong kind; the value itself is read first so that the fault can
// name it.
Fault Reader::peek_invalid_type(std::string_view expected) {
  Fault f;
  // A malformed value is reported for its own fault rather than for its type: `nul` gives the
  // end-of-text fault, not a complaint about null.
  switch (peek_or_null()) {
    case 'n':
      eat_char();
      if (auto r = parse_ident("ull"); !r) return r.error();
      f = unplaced(invalid_type("null", expected));
      break;
    case 't':
      eat_char();
      if (auto r = parse_ident("rue"); !r) return r.error();
      f = unplaced(invalid_type("boolean `true`", expected));
      break;
    case 'f':
      eat_char();
      if (auto r = parse_ident("alse"); !r) return r.error();
      f = unplaced(invalid_type("boolean `false`", expected));
      break;
    case '-': {
      eat_char();
      auto n = parse_integer(false);
      if (!n) return n.error();
      f = unplaced(invalid_type(describe_number(*n), expected));
      break;
    }
    case '"': {
      eat_char();
      auto s = parse_str();
      if (!s) return s.error();
      f = unplaced(invalid_type("string " + quote_text(*s), expected));
      break;
    }
    // Containers are named without being read, so their opening bracket is still unread when the
    // fault is placed.
    case '[': f = unplaced(invalid_type("sequence", expected)); break;
    case '{': f = unplaced(invalid_type("map", expected)); break;
    default: {
      if (!is_digit(peek_or_null())) return peek_fault(expected_some_value);
      auto n = parse_integer(true);
      if (!n) return n.error();
      f = unplaced(invalid_type(describe_number(*n), expected));
      break;
    }
  }
  return placed(std::move(f));
}

Parsed<bool> Reader::read_bool() {
  auto peeked = parse_whitespace();
  if (!peeked) return std::unexpected(peek_fault(eof_while_parsing_value));
  if (*peeked == 't' || *peeked == 'f') {
    eat_char();
    const bool value = *peeked == 't';
    if (auto r = parse_ident(value ? "rue" : "alse"); !r) return std::unexpected(r.error());
    return value;
  }
  return std::unexpected(placed(peek_invalid_type(expecting_bool)));
}

Parsed<std::uint32_t> Reader::read_u32() {
  auto peeked = parse_whitespace();
  if (!peeked) return std::unexpected(peek_fault(eof_while_parsing_value));
  Parsed<Number> n = Number{};
  if (*peeked == '-') {
    eat_char();
    n = parse_integer(false);
  } else if (is_digit(*peeked)) {
    n = parse_integer(true);
  } else {
    return std::unexpected(placed(peek_invalid_type(expecting_u32)));
  }
  if (!n) return std::unexpected(n.error());
  // 4294967295 is the largest value accepted. 4294967296 and -1 are integers outside the range and
  // give "invalid value"; 1.0 and -0 are read as floating point and give "invalid type", even
  // though they equal whole numbers.
  switch (n->kind) {
    case Number::Kind::unsigned_integer:
      if (n->u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n->u);
      [[fallthrough]];
    case Number::Kind::negative_integer:
      return std::unexpected(fault("invalid value: " + describe_number(*n) + ", expected u32"));
    case Number::Kind::floating: return std::unexpected(fault(invalid_type(describe_number(*n), expecting_u32)));
  }
  return std::unexpected(fault(invalid_number));
}

Parsed<std::string> Reader::read_string() {
  auto peeked = parse_whitespace();
  if (!peeked) return std::unexpected(peek_fault(eof_while_parsing_value));
  if (*peeked == '"') {
    eat_char();
    return parse_str();
  }
  return std::unexpected(placed(peek_invalid_type(expecting_string)));
}

}  // namespace velquin::strict_json
