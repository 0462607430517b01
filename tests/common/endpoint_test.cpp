/*
 * Checks the text form of an endpoint record, its strict reader, the file that holds it and the
 * UTF-8 helpers. One sample record and its exact written text serve as the fixed pair: writing is
 * compared with the text, reading with the record, and many refused inputs are made by changing
 * one line of that text. Refusals are compared word for word, including line and column, so the
 * messages are part of what is held fixed. The file tests go through a scratch folder and tell a
 * missing file, an unreadable one and one with faulty content apart.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/endpoint.hpp"
#include "common/utf8.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

// The values stand in the order schema, enabled, url, token, pid, app_version, which is also the
// order of the lines in the written text.
const velquin::Endpoint sample{1, true, "http://127.0.0.1:50123/mcp", std::string(64, 'a'), 4242, "0.4.0"};

const std::string sample_text =
    "{\n"
    "  \"schema\": 1,\n"
    "  \"enabled\": true,\n"
    "  \"url\": \"http://127.0.0.1:50123/mcp\",\n"
    "  \"token\": \"" + std::string(64, 'a') + "\",\n"
    "  \"pid\": 4242,\n"
    "  \"app_version\": \"0.4.0\"\n"
    "}";

TEST(EndpointText, IsTheIndentedObjectInFieldOrderWithoutFinalLineBreak) {
  EXPECT_EQ(velquin::endpoint_file_text(sample), sample_text);
  // The compact form is checked beside the indented one, so a change of field order shows apart
  // from a change of indentation.
  EXPECT_EQ(velquin::endpoint_to_json(sample).dump(),
            "{\"schema\":1,\"enabled\":true,\"url\":\"http://127.0.0.1:50123/mcp\",\"token\":\"" +
                std::string(64, 'a') + "\",\"pid\":4242,\"app_version\":\"0.4.0\"}");
}

TEST(EndpointText, ReadsBackWhatItWrites) {
  velquin::Endpoint odd = sample;
  // A quote, a backslash, a line break, a control character and a two-byte letter have to survive
  // being escaped and read again. The space after \x01 ends that hex escape.
  odd.app_version = "0.4.0 \"beta\"\\\n\x01 \xC3\xA9";
  // The largest value 32 bits hold; one more is refused in the table of refusals.
  odd.pid = 4294967295u;
  odd.enabled = false;
  auto back = velquin::parse_endpoint(velquin::endpoint_file_text(odd));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, odd);
}

struct Accepted {
  const char* name;
  std::string text;
  velquin::Endpoint expected;
};

TEST(EndpointReader, AcceptsRecordsByTheReadingRules) {
  // It differs from the sample in each field, so a reader that fell back on the sample's values
  // would be noticed.
  const velquin::Endpoint off{2, false, "u", "t", 0, "v"};
  const Accepted cases[] = {
      {"written form", sample_text, sample},
      {"keys in any order, white space around", " \r\n\t{\"app_version\":\"v\",\"pid\":0,\"token\":\"t\",\"url\":\"u\","
                                                "\"enabled\":false,\"schema\":2}\n\n",
       off},
      {"unknown keys skipped whatever their values",
       "{\"schema\":2,\"later\":{\"a\":[1,-2.5e3,{\"b\":null}],\"c\":\"\\u00e9\"},\"enabled\":false,\"url\":\"u\","
       "\"token\":\"t\",\"later\":true,\"pid\":0,\"app_version\":\"v\",\"x\":[]}",
       off},
      {"keys matched after unescaping", "{\"sch\\u0065ma\":2,\"enabled\":false,\"url\":\"u\",\"token\":\"t\","
                                        "\"pid\":0,\"app_version\":\"v\"}",
       off},
      {"array of the six values", "[2, false, \"u\", \"t\", 0, \"v\"]", off},
      {"a skipped value nested to the limit with the record",
       "{\"x\":" + std::string(127, '[') + std::string(127, ']') +
           ",\"schema\":2,\"enabled\":false,\"url\":\"u\",\"token\":\"t\",\"pid\":0,\"app_version\":\"v\"}",
       off},
      {"escapes decoded in texts", "[2,false,\"\\\"u\\/\\ud83d\\ude00\",\"t\",0,\"v\"]",
       {2, false, "\"u/\xF0\x9F\x98\x80", "t", 0, "v"}},
  };
  for (const auto& c : cases) {
    auto read = velquin::parse_endpoint(c.text);
    // A refused text ends the test here, since the next line reads the record out of the result.
    ASSERT_TRUE(read) << c.name << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.name;
  }
}

// There is no name for a case; the start of its text is shown when a check fails.
struct Refused {
  std::string text;
  std::string detail;
};

// The object of the written form with one field line replaced (or removed when `with` is empty).
std::string written_with(const std::string& key, const std::string& with) {
  // The key has to be one of the sample's fields: for another, find gives npos and replace throws
  // std::out_of_range.
  std::string text = sample_text;
  const auto at = text.find("  \"" + key + "\"");
  const auto end = text.find('\n', at);
  text.replace(at, end - at + 1, with.empty() ? "" : with + "\n");
  return text;
}

TEST(EndpointReader, RefusesWithTheDetailAndPlaceOfTheFault) {
  // Columns count bytes from 1. A scalar of the wrong type is placed at its last byte: in
  // `{"pid":1.5}` the number fills columns 8 to 10, giving 10. A map or sequence is placed just
  // before its opening bracket, so `{"url":{"a":1}}` gives 7. A repeated key is refused before its
  // value is read; a blank after it still counts, hence 17 for a key ending at 16. For depth, the
  // object and 128 arrays make 129 levels, and the last bracket stands at 5 + 128 = 133.
  const Refused cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF" + sample_text, "expected value at line 1 column 1"},
      {"{}", "missing field `schema` at line 1 column 2"},
      {written_with("pid", ""), "missing field `pid` at line 7 column 1"},
      {written_with("url", "  \"url\": \"a\",\n  \"url\": \"a\","), "duplicate field `url` at line 5 column 7"},
      {"{\"url\":\"a\",\"url\" :", "duplicate field `url` at line 1 column 17"},
      {written_with("enabled", "  \"enabled\": \"yes\","),
       "invalid type: string \"yes\", expected a boolean at line 3 column 18"},
      {written_with("enabled", "  \"enabled\": null,"), "invalid type: null, expected a boolean at line 3 column 17"},
      {"{\"url\":1}", "invalid type: integer `1`, expected a string at line 1 column 8"},
      {"{\"url\":{\"a\":1}}", "invalid type: map, expected a string at line 1 column 7"},
      {"{\"token\":[]}", "invalid type: sequence, expected a string at line 1 column 9"},
      {"{\"schema\":true}", "invalid type: boolean `true`, expected u32 at line 1 column 14"},
      {"{\"schema\":\"1\"}", "invalid type: string \"1\", expected u32 at line 1 column 13"},
      {"{\"schema\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {"{\"pid\":4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {"{\"pid\":1.5}", "invalid type: floating point `1.5`, expected u32 at line 1 column 10"},
      {"{\"pid\":1e3}", "invalid type: floating point `1000.0`, expected u32 at line 1 column 10"},
      {"{\"pid\":-0}", "invalid type: floating point `-0.0`, expected u32 at line 1 column 9"},
      {"{\"pid\":1e400}", "number out of range at line 1 column 12"},
      {"{\"pid\":01}", "invalid number at line 1 column 9"},
      {"null", "invalid type: null, expected struct Endpoint at line 1 column 4"},
      {"\"x\\ty\"", "invalid type: string \"x\\ty\", expected struct Endpoint at line 1 column 6"},
      {"42", "invalid type: integer `42`, expected struct Endpoint at line 1 column 2"},
      {"[1, true]", "invalid length 2, expected struct Endpoint with 6 elements at line 1 column 9"},
      {"[1,true,\"u\",\"t\",2,\"v\",3]", "trailing characters at line 1 column 23"},
      {"[1,true,\"u\",\"t\",2,\"v\",]", "trailing comma at line 1 column 23"},
      {sample_text + "\n}", "trailing characters at line 9 column 1"},
      {"{\"schema\":1", "EOF while parsing an object at line 1 column 11"},
      {"{\"schema\":1,", "EOF while parsing a value at line 1 column 12"},
      {"{\"schema\":1,}", "trailing comma at line 1 column 13"},
      {"{\"schema\":1 \"pid\":1}", "expected `,` or `}` at line 1 column 13"},
      {"{schema:1}", "key must be a string at line 1 column 2"},
      {"{\"schema\" 1}", "expected `:` at line 1 column 11"},
      {"{\"url\":\"a", "EOF while parsing a string at line 1 column 9"},
      {"{\"url\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
      {"{\"url\":\"\\x\"}", "invalid escape at line 1 column 10"},
      {"{\"url\":\"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 14"},
      {"{\"url\":\"\\ud800x\"}", "unexpected end of hex escape at line 1 column 15"},
      {"{\"x\":tru}", "expected ident at line 1 column 9"},
      {"{\"x\":[1 2]}", "expected `,` or `]` at line 1 column 9"},
      {"{\"x\":" + std::string(128, '[') + std::string(128, ']') + "}", "recursion limit exceeded at line 1 column 133"},
      {"{\"x\":[{\"y\":\n" + std::string(2'000'000, '['), "recursion limit exceeded at line 2 column 126"},
  };
  for (const auto& c : cases) {
    // One case is two million brackets long; the cut keeps a failure message readable.
    const std::string shown = c.text.substr(0, 200);
    auto read = velquin::parse_endpoint(c.text);
    ASSERT_FALSE(read) << shown;
    EXPECT_EQ(read.error(), c.detail) << shown;
  }
}

class EndpointFile : public ::testing::Test {
 protected:
  // The folder is made first because a file stream does not create one. The stream is a temporary,
  // so the bytes are flushed and the file closed before the caller reads it.
  void write(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }
  // Has to stay declared before dir_, which is bound to this object's path while the members are
  // initialised in order of declaration.
  test_support::TempDir scratch_;
  const std::filesystem::path& dir_ = scratch_.path();
};

TEST_F(EndpointFile, LiesInTheMcpFolder) {
  EXPECT_EQ(velquin::endpoint_file_path("/data/app"), std::filesystem::path("/data/app/mcp/endpoint.json"));
}

TEST_F(EndpointFile, ReadsTheRecordOrTellsWhyNot) {
  using Kind = velquin::EndpointFileError::Kind;
  const auto file = velquin::endpoint_file_path(dir_);

  // Neither the file nor its folder exists yet, so this has to run before the steps below create
  // them.
  auto missing_folder = velquin::read_endpoint_file(file);
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().kind, Kind::not_found);

  std::filesystem::create_directories(file);  // a folder where the file should be
  auto folder = velquin::read_endpoint_file(file);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, Kind::unreadable);
  // 21 is the number of EISDIR on Linux; the system's wording and number are passed on in the
  // detail.
  EXPECT_EQ(folder.error().detail, "Is a directory (os error 21)");
  // The empty folder has to go, or the writes below could not create a file of that name.
  std::filesystem::remove(file);

  // The byte FF occurs nowhere in UTF-8. The fault is reported as an unreadable file, not as a
  // JSON error with a place.
  write(file, "{\"url\":\"\xFF\"}");
  auto not_text = velquin::read_endpoint_file(file);
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().kind, Kind::unreadable);
  EXPECT_EQ(not_text.error().detail, "stream did not contain valid UTF-8");

  write(file, "");
  auto empty = velquin::read_endpoint_file(file);
  ASSERT_FALSE(empty);
  // The same words as for parsing an empty text directly: the parser's detail comes through
  // unchanged.
  EXPECT_EQ(empty.error().detail, "EOF while parsing a value at line 1 column 0");

  write(file, velquin::endpoint_file_text(sample));
  auto read = velquin::read_endpoint_file(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, sample);
}

TEST(Utf8, ValidatesReplacesAndTrims) {
  EXPECT_TRUE(velquin::utf8::is_valid("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  // In order: an overlong form of the slash, the surrogate U+D800, U+110000 just past the last
  // code point, a three-byte sequence cut after two, and a continuation byte without a start.
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"})
    EXPECT_FALSE(velquin::utf8::is_valid(bad)) << bad;
  // The cut four-byte sequence F0 9F 98 becomes one replacement character, not three. The literals
  // are split because b and c are hex digits and would be drawn into the escape before them.
  EXPECT_EQ(velquin::utf8::lossy("a\xF0\x9F\x98" "b\xFF" "c"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");
  // The no-break space and the ideographic space are trimmed as well, while the blank between x
  // and y stays.
  EXPECT_EQ(velquin::utf8::trim_white_space(" \t\r\xC2\xA0x y\xE3\x80\x80\n"), "x y");
  EXPECT_EQ(velquin::utf8::trim_white_space("\xE2\x80\x8B"), "\xE2\x80\x8B");  // zero width space is no white space
}

}  // namespace
