/*
 * Checks a JSON reader that behaves as the nlohmann library does but refuses values nested deeper
 * than 128 levels. Small builders make texts of a chosen depth and the exact message expected for
 * the first level too many, and two wrappers turn a result or a parse error into one string so
 * that the reader and the library can be compared directly. The same limit is then tried through
 * the other ways in: the variant that returns a discarded value, the one with a callback and the
 * one that reports events.
 */
#include "json/read.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using velquin::json_read::max_depth;

std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each level adds the five bytes `{"a":`, so level n opens at column 5 * (n - 1) + 1; the 129th
// opens at 641.
std::string objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

// The message has the library's own form and error number, so callers that catch its parse_error
// need no second case for depth.
std::string too_deep_at(std::size_t line, std::size_t column) {
  return "[json.exception.parse_error.101] parse error at line " + std::to_string(line) + ", column " +
         std::to_string(column) + ": syntax error while parsing value - nested deeper than 128 levels";
}

// The reader's answer: the value written compactly, or the parse error's text.
template <class Json>
std::string outcome(std::string_view text) {
  // Value and error share one string type, so a single comparison covers both; an exception of
  // another type is not caught and fails the test.
  try {
    return velquin::json_read::parse<Json>(text).dump();
  } catch (const typename Json::parse_error& e) {
    return e.what();
  }
}

template <class Json>
std::string library_outcome(std::string_view text) {
  // Asking the library at run time keeps its wording out of the expectations.
  try {
    return Json::parse(text).dump();
  } catch (const typename Json::parse_error& e) {
    return e.what();
  }
}

TEST(JsonRead, RefusesTheFirstLevelPastTheLimitWhereItOpens) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // the value written compactly, or the fault
  };
  // Nests two levels deep outside its texts. The first text holds an escaped quote followed by
  // brackets, and the key ends in an escaped backslash, so a scan that misjudged either escape
  // would count brackets inside a text or miss ones outside.
  const std::string in_strings = "[\"[[{{\\\"[[\",{\"]]\\\\\":\"{\"}]";
  const Case cases[] = {
      {"arrays at the limit", arrays(max_depth), arrays(max_depth)},
      {"objects at the limit", objects(max_depth), objects(max_depth)},
      {"arrays one past", arrays(max_depth + 1), too_deep_at(1, 129)},
      {"objects one past", objects(max_depth + 1), too_deep_at(1, 128 * 5 + 1)},
      {"mixed, on a later line", "{\"x\":\n [1,\n  " + arrays(max_depth - 1) + "]}",
       too_deep_at(3, 3 + (max_depth - 2))},
      {"brackets inside texts do not count", "[" + in_strings + "," + arrays(max_depth - 1) + "]",
       "[" + in_strings + "," + arrays(max_depth - 1) + "]"},
      {"brackets inside texts do not hide a deep value", in_strings.substr(0, in_strings.size() - 1) + "," +
                                                             arrays(max_depth) + "]",
       too_deep_at(1, in_strings.size() + max_depth)},
      {"levels closed count no more", "[" + arrays(max_depth - 1) + "," + arrays(max_depth - 1) + "]",
       "[" + arrays(max_depth - 1) + "," + arrays(max_depth - 1) + "]"},
      // 4 MiB of brackets, the largest body the agent server reads: refused after one scan.
      {"4 MiB under a member", "{\"a\":" + std::string(4 * 1024 * 1024, '['), too_deep_at(1, 6 + 127)},
      {"2,000,000 levels", std::string(2'000'000, '['), too_deep_at(1, 129)},
      {"400,000 levels of objects", [] {
         std::string text;
         for (int i = 0; i < 400'000; ++i) text += "{\"a\":";
         return text;
       }(),
       too_deep_at(1, 128 * 5 + 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<json>(c.text), c.expected) << c.name;
    // Both value types go through the same cases, since the reader is a template over them.
    EXPECT_EQ(outcome<ordered_json>(c.text), c.expected) << c.name;
  }
}

TEST(JsonRead, ReadsEverythingShallowAsTheLibraryDoes) {
  // Valid texts stand beside broken ones: a repeated key, a byte that is not UTF-8, a comment, a
  // byte order mark and a fault on a second line. Whether the library takes or refuses one, the
  // answer has to be the same.
  const std::vector<std::string> texts = {
      "{\"b\":1,\"a\":[true,null,-2.5e3,\"\\u00e9\"]}",
      " \n 42 \t",
      "\"text\"",
      "{\"a\":1,\"a\":2}",
      "",
      "[1,2",
      "{\"a\" 1}",
      "[1] x",
      "[1,]",
      "\"\xFF\"",
      "/* comment */ 1",
      "\xEF\xBB\xBF{}",
      "{\"x\":[[1],\n[2,}]}",
  };
  for (const auto& text : texts) {
    EXPECT_EQ(outcome<json>(text), library_outcome<json>(text)) << text;
    EXPECT_EQ(outcome<ordered_json>(text), library_outcome<ordered_json>(text)) << text;
  }
  // Key order is the ordered reader's own.
  EXPECT_EQ(velquin::json_read::parse<ordered_json>("{\"b\":1,\"a\":2}").dump(), "{\"b\":1,\"a\":2}");
}

TEST(JsonRead, DiscardedForWhatDoesNotReadOrNestsTooDeep) {
  EXPECT_TRUE(velquin::json_read::parse_or_discarded<json>(arrays(max_depth + 1)).is_discarded());
  // Here the fault is a returned value and not an exception, for depth as well as for syntax.
  EXPECT_TRUE(velquin::json_read::parse_or_discarded<ordered_json>(std::string(100'000, '[')).is_discarded());
  EXPECT_TRUE(velquin::json_read::parse_or_discarded<json>("[1,").is_discarded());
  EXPECT_EQ(velquin::json_read::parse_or_discarded<json>(arrays(max_depth)), json::parse(arrays(max_depth)));
}

TEST(JsonRead, CallbacksSeeTheEventsAndTheLimitStillHolds) {
  std::vector<int> depths;
  // Returning true keeps each value, so the callback watches without changing the result.
  const auto record = [&](int depth, json::parse_event_t event, json&) {
    if (event == json::parse_event_t::key) depths.push_back(depth);
    return true;
  };
  EXPECT_EQ(velquin::json_read::parse<json>("{\"a\":{\"b\":1}}", record), json::parse("{\"a\":{\"b\":1}}"));
  // Has to be checked before the deep text below, whose keys are recorded in the same list.
  EXPECT_EQ(depths, (std::vector<int>{1, 2}));

  // A top-level value the callback drops reads as null, as with the library's own reader.
  const auto drop_all = [](int, json::parse_event_t, json&) { return false; };
  EXPECT_EQ(velquin::json_read::parse<json>("[1]", drop_all), json(nullptr));
  EXPECT_EQ(json::parse("[1]", drop_all), json(nullptr));

  // Written out instead of using EXPECT_THROW because the exception's text and position are
  // examined too.
  try {
    velquin::json_read::parse<json>(objects(max_depth + 1), record);
    ADD_FAILURE() << "a value past the limit was read";
  } catch (const json::parse_error& e) {
    EXPECT_EQ(std::string(e.what()), too_deep_at(1, 128 * 5 + 1));
    // The byte position counts from 1 and equals the column, as the text has a single line.
    EXPECT_EQ(e.byte, 128u * 5 + 1);
  }
}

// A reader of events: what it was told of a fault, and where.
struct Events : nlohmann::json_sax<json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // Counts the opening and then returns true to go on; the size passed in is not used.
  bool start_object(std::size_t) override { return ++opened, true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return ++opened, true; }
  bool end_array() override { return true; }
  bool key(string_t&) override { return true; }
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& e) override {
    fault = std::to_string(position) + " " + last_token + " " + e.what();
    // False stops the reading, and sax_parse hands it on as its own result.
    return false;
  }
  // Arrays and objects opened so far. It is not lowered when one closes, so it is a total and not
  // the current depth.
  std::size_t opened = 0;
  std::string fault;
};

TEST(JsonRead, EventReadersAreToldOfTheFaultAndStop) {
  Events events;
  EXPECT_FALSE(velquin::json_read::sax_parse<json>("[{}," + std::string(500'000, '['), events));
  // The outer array, the empty object and 127 further arrays make 129 openings while the depth is
  // 128. The next bracket, at 4 + 128 = 132, is refused without being announced as opened.
  EXPECT_EQ(events.opened, max_depth + 1);  // the empty object's level was left again
  EXPECT_EQ(events.fault, "132 [ " + too_deep_at(1, 132));

  Events shallow;
  EXPECT_TRUE(velquin::json_read::sax_parse<json>(arrays(max_depth), shallow));
  EXPECT_EQ(shallow.opened, max_depth);
  EXPECT_EQ(shallow.fault, "");
}

}  // namespace
