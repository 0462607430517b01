// A strict JSON reader that a record reads itself with, token by token: it reports the first fault
// of the text with its exact description and the line and column at which it finds it. People
// compare those details across machines, so the order in which it consumes bytes before it reports
// a fault matters as much as the fault itself. The discovery record (endpoint.hpp) is read by it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velquin::strict_json {

// A fault in the text. line 0 means "not placed yet": faults found by a record's own rules (a
// missing or repeated key, a wrong length) are placed where the reader stands once they surface.
struct Fault {
  std::string description;
  std::size_t line = 0;
  std::size_t column = 0;
};

template <class T>
using Parsed = std::expected<T, Fault>;

Fault unplaced(std::string description);

// The one-line detail of a placed fault: "{description} at line {line} column {column}".
std::string fault_text(const Fault& fault);

// A number as the text writes it: an integer within 64 bits keeps its exact value.
struct Number {
  enum class Kind { unsigned_integer, negative_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // A fault of the record's own rules, placed at the last byte consumed.
  Fault placed(Fault f) const {
    if (f.line == 0) return fault(f.description);
    return f;
  }

  // The next byte after white space, looked at but not consumed; "EOF while parsing a value" when
  // the text ends first.
  Parsed<unsigned char> peek_value();
  void eat_char() { ++index_; }
  // Nothing but white space up to the end of the text, or "trailing characters".
  Parsed<void> end_of_text();

  // Inside an object, after its opening brace: the next key, read with its opening quote, or none
  // when the object closes (its brace not consumed). `first` is true until a key has been read.
  Parsed<std::optional<std::string>> next_key(bool& first);
  // The colon between a key and its value.
  Parsed<void> object_colon();
  // The closing brace, looked for even after a fault inside the object.
  Parsed<void> end_object();
  // Inside an array, after its opening bracket: whether another element follows (its separator
  // consumed) or the array closes (its bracket not consumed).
  Parsed<bool> next_element(bool& first);
  // The closing bracket, looked for even after a fault inside the array.
  Parsed<void> end_array();

  // Values of the types a record holds. A value of another kind is read first, so that the fault
  // can name it: "invalid type: {what it is}, expected {expected}".
  Parsed<bool> read_bool();
  Parsed<std::uint32_t> read_u32();
  Parsed<std::string> read_string();
  Fault peek_invalid_type(std::string_view expected);
  // Skips one value of any kind, enclosed in `open_levels` arrays and objects: together they may
  // not nest deeper than the bounded reader's limit (json_read::max_depth).
  Parsed<void> ignore_value(std::size_t open_levels);

 private:
  std::string_view text_;
  std::size_t index_ = 0;

  Fault fault_at(std::string_view description, std::size_t at) const;
  // At the last byte consumed.
  Fault fault(std::string_view description) const { return fault_at(description, index_); }
  // At the byte looked at but not consumed.
  Fault peek_fault(std::string_view description) const {
    return fault_at(description, std::min(text_.size(), index_ + 1));
  }

  unsigned char byte(std::size_t i) const { return static_cast<unsigned char>(text_[i]); }
  std::optional<unsigned char> peek() const {
    if (index_ < text_.size()) return byte(index_);
    return std::nullopt;
  }
  unsigned char peek_or_null() const { return peek().value_or(0); }
  std::optional<unsigned char> next_char() {
    if (index_ < text_.size()) return byte(index_++);
    return std::nullopt;
  }
  unsigned char next_char_or_null() { return next_char().value_or(0); }
  std::optional<unsigned char> parse_whitespace();
  Parsed<void> parse_ident(std::string_view rest);

  Parsed<Number> parse_integer(bool positive);
  Parsed<Number> parse_number(bool positive, std::uint64_t significand);
  Parsed<double> parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent_before);
  Parsed<double> parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exponent);
  Parsed<double> parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exponent);
  Parsed<double> parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent);
  Parsed<double> parse_long_integer(bool positive, std::uint64_t significand);
  Parsed<double> f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent);
  Parsed<void> ignore_integer();
  Parsed<void> ignore_decimal();
  Parsed<void> ignore_exponent();

  void skip_to_escape();
  Parsed<unsigned char> next_or_eof();
  Parsed<unsigned char> peek_or_eof() const;
  Parsed<std::uint16_t> decode_hex_escape();
  Parsed<void> parse_unicode_escape(std::string& out);
  Parsed<void> parse_escape(std::string& out);
  // After the opening quote.
  Parsed<std::string> parse_str();
  Parsed<void> ignore_escape();
  Parsed<void> ignore_str();
};

}  // namespace velquin::strict_json
