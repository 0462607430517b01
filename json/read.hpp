// Reading JSON that comes from outside the program (request bodies, input lines, files, answers of
// Tessara, messages of pages): the JSON library's own reader, which also refuses arrays and objects
// nested deeper than `max_depth`. The library reads without recursion, but copying, comparing,
// converting and writing a value recurse once per level, so a value nested 100,000 deep (200 KB of
// brackets) overflows the stack the moment anything copies it. No such value is ever built: the
// reader stops at the first bracket too deep and reports it as it reports any other fault of the
// text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velquin::json_read {

// Levels of arrays and objects a value may have: `[]` has one, `{"a":[1]}` two.
inline constexpr std::size_t max_depth = 128;

// The fault text when the limit is passed: "syntax error while parsing value - nested deeper than
// 128 levels", placed like the library's other parse errors.
std::string too_deep_text();

namespace detail {

// Where the first array or object that opens deeper than `depth` levels starts, counted as the
// library counts the place of a fault (bytes read, bytes read on the line, lines read). The text
// before it must be valid JSON, which it is when the library has read that far without a fault.
nlohmann::detail::position_t opening_past(std::string_view text, std::size_t depth);

// Passes every event on to `Inner` and counts the levels; one level too many becomes a parse error
// of `Inner`, which then throws it or records it as it does any other.
template <class Json, class Inner>
class DepthLimited {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  DepthLimited(std::string_view text, Inner& inner) : text_(text), inner_(inner) {}

  bool null() { return inner_.null(); }
  bool boolean(bool value) { return inner_.boolean(value); }
  bool number_integer(number_integer_t value) { return inner_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) { return inner_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) { return inner_.number_float(value, text); }
  bool string(string_t& value) { return inner_.string(value); }
  bool binary(binary_t& value) { return inner_.binary(value); }
  bool key(string_t& value) { return inner_.key(value); }
  bool start_object(std::size_t size) { return open("{") && inner_.start_object(size); }
  bool end_object() {
    --depth_;
    return inner_.end_object();
  }
  bool start_array(std::size_t size) { return open("[") && inner_.start_array(size); }
  bool end_array() {
    --depth_;
    return inner_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last_token, const Exception& error) {
    return inner_.parse_error(position, last_token, error);
  }

 private:
  bool open(const char* bracket) {
    if (++depth_ <= max_depth) return true;
    const auto where = opening_past(text_, max_depth);
    const auto error = Json::parse_error::create(101, where, too_deep_text(), nullptr);
    inner_.parse_error(where.chars_read_total, bracket, error);
    return false;
  }

  std::string_view text_;
  Inner& inner_;
  std::size_t depth_ = 0;
};

}  // namespace detail

// Json::sax_parse of the whole text (nothing but white space after the value, no comments), with
// the depth limit: a text nested too deep reaches `sax` as a parse error and the reading stops.
template <class Json, class Sax>
bool sax_parse(std::string_view text, Sax& sax) {
  detail::DepthLimited<Json, Sax> limited(text, sax);
  return Json::sax_parse(text, &limited, nlohmann::json::input_format_t::json, true, false);
}

// Json::parse(text, callback) with the depth limit: throws Json::parse_error for a text that is
// not one JSON value or nests too deep.
template <class Json>
Json parse(std::string_view text, const typename Json::parser_callback_t& callback = nullptr) {
  Json result;
  if (callback) {
    nlohmann::detail::json_sax_dom_callback_parser<Json> reader(result, callback, true);
    sax_parse<Json>(text, reader);
    // As the library does: a top-level value the callback dropped reads as null.
    if (result.is_discarded()) result = nullptr;
  } else {
    nlohmann::detail::json_sax_dom_parser<Json> reader(result, true);
    sax_parse<Json>(text, reader);
  }
  return result;
}

// Json::parse(text, nullptr, false) with the depth limit: a discarded value for a text that is not
// one JSON value or nests too deep.
template <class Json>
Json parse_or_discarded(std::string_view text) {
  Json result;
  nlohmann::detail::json_sax_dom_parser<Json> reader(result, false);
  if (!sax_parse<Json>(text, reader) || reader.is_errored()) return Json(Json::value_t::discarded);
  return result;
}

}  // namespace velquin::json_read
