// The claims in a laboratory key's middle part.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <string>
#include <vector>

#include "core/key_claims.hpp"

namespace velquin {
namespace {

// base64url of `text`, with or without its canonical padding.
std::string encode(std::string_view text, bool padded = false) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  if (!padded) out.erase(out.find_last_not_of('=') + 1);
  return out;
}

TEST(KeyClaims, DecodesTheMiddlePartStrictly) {
  const std::string claims = R"({"facilityCode":"QMEU","laboratoryCode":"QMEU-L1","role":7})";
  ASSERT_NE(claims.size() % 3, 0u);  // so that padding and trailing bits arise
  const Claims qmeu{"QMEU", "QMEU-L1"};
  std::string trailing_bits = encode(claims);
  trailing_bits.back() = static_cast<char>(trailing_bits.back() + 1);
  std::string padded_wrong = encode(claims, true);
  padded_wrong.pop_back();
  if (padded_wrong.back() != '=') padded_wrong += "==";  // one "=" too many, or too few
  std::string standard = encode(R"({"facilityCode":"QM>>>","laboratoryCode":"L???"})");
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos);

  struct Case {
    std::string name;
    std::string key;
    std::optional<Claims> want;
  };
  const std::vector<Case> cases = {
      {"three parts", "hdr." + encode(claims) + ".sig", qmeu},
      {"two parts", "hdr." + encode(claims), qmeu},
      {"canonical padding", "hdr." + encode(claims, true) + ".sig", qmeu},
      {"wrong padding", "hdr." + padded_wrong + ".sig", std::nullopt},
      {"non-zero trailing bits", "hdr." + trailing_bits + ".sig", std::nullopt},
      {"no dot", encode(claims), std::nullopt},
      {"standard alphabet", "hdr." + standard + ".s", std::nullopt},
      {"standard alphabet, padded", "hdr." + standard + "==.s", std::nullopt},
      {"not a JSON object", "hdr." + encode("[1,2]") + ".sig", std::nullopt},
      {"empty facility", "hdr." + encode(R"({"facilityCode":"","laboratoryCode":"L"})") + ".s", std::nullopt},
      {"null laboratory", "hdr." + encode(R"({"facilityCode":"F","laboratoryCode":null})") + ".s", std::nullopt},
      {"number facility", "hdr." + encode(R"({"facilityCode":5,"laboratoryCode":"L"})") + ".s", std::nullopt},
      {"facility twice", "hdr." + encode(R"({"facilityCode":"F","facilityCode":"G","laboratoryCode":"L"})") + ".s",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.key);
    EXPECT_EQ(decode_key_claims(c.key), c.want);
  }
}

}  // namespace
}  // namespace velquin
