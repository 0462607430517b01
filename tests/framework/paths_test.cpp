// Paths between the core and pages: a file name's bytes, UTF-8 or not, reach a page as text and come
// back as the same bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "framework/command.hpp"
#include "framework/paths.hpp"

namespace {

TEST(PagePaths, TextStaysAndEveryOtherByteIsCarried) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string page;
  };
  const Case cases[] = {
      {"plain", "/home/u/run 7/report.csv", "/home/u/run 7/report.csv"},
      {"UTF-8 names stay", "/home/u/caf\xC3\xA9/\xF0\x9F\x94\xAC.h5", "/home/u/caf\xC3\xA9/\xF0\x9F\x94\xAC.h5"},
      {"Latin-1 byte", "/data/caf\xE9.txt", "/data/caf\xEE\xBF\xA9.txt"},
      {"cut sequence", "/d/\xC3", "/d/\xEE\xBF\x83"},
      {"overlong slash", "/d/\xC0\xAF", "/d/\xEE\xBF\x80\xEE\xBE\xAF"},
      {"surrogate", "/d/\xED\xA0\x80", "/d/\xEE\xBF\xAD\xEE\xBE\xA0\xEE\xBE\x80"},
      // A name that already holds a carrier character is carried byte by byte, so it cannot be
      // taken for the Latin-1 name above.
      {"carrier in a real name", "/data/caf\xEE\xBF\xA9.txt", "/data/caf\xEE\xBF\xAE\xEE\xBE\xBF\xEE\xBE\xA9.txt"},
      {"neighbours of the carriers", "\xEE\xBE\x7F\xEF\x80\x80", "\xEE\xBF\xAE\xEE\xBE\xBE\x7F\xEF\x80\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fw::path_for_page(c.bytes), c.page);
    EXPECT_EQ(fw::path_from_page(c.page), c.bytes);
  }
  EXPECT_EQ(fw::path_from_page("\xEE\xBE\x80"), "\x80");
}

// Whatever the bytes, the page form is text a JSON writer takes, and it comes back unchanged.
TEST(PagePaths, AnyBytesMakeTheRoundTrip) {
  std::mt19937 random(19);
  std::uniform_int_distribution<int> length(0, 24), byte(0, 255), pick(0, 3);
  const std::string fragments[] = {"\xEE\xBE", "\xEE\xBF", "\xC3\xA9", "/"};
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    for (int n = length(random); n > 0; --n) {
      if (pick(random) == 0) bytes += fragments[pick(random)];
      else bytes += static_cast<char>(byte(random));
    }
    const std::string page = fw::path_for_page(bytes);
    std::string written;
    EXPECT_NO_THROW(written = fw::Json(page).dump());
    ASSERT_EQ(fw::path_from_page(fw::Json::parse(written).get<std::string>()), bytes) << fw::Json(page).dump();
  }
}

}  // namespace
