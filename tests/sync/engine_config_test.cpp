#include "sync/engine_config.hpp"

#include <gtest/gtest.h>

#include <toml++/toml.h>

namespace {

TEST(EngineConfig, ManualModeGolden) {
  const std::string text = velquin::engine_config_text("C:\\Lab\\instr.lic", "/data/s-1-2/staging", true,
                                                       std::string("1s"), "/data/s-1-2/stubs");
  EXPECT_EQ(text,
            "license_path = \"C:/Lab/instr.lic\"\n"
            "\n"
            "[folder.auxiliary]\n"
            "path = \"/data/s-1-2/stubs/auxiliary\"\n"
            "delete_after_upload = false\n"
            "\n"
            "[folder.metadata]\n"
            "path = \"/data/s-1-2/stubs/metadata\"\n"
            "delete_after_upload = false\n"
            "\n"
            "[folder.processed]\n"
            "path = \"/data/s-1-2/stubs/processed\"\n"
            "delete_after_upload = false\n"
            "\n"
            "[folder.raw]\n"
            "path = \"/data/s-1-2/staging\"\n"
            "delete_after_upload = true\n"
            "confirmation_delay = \"1s\"\n"
            "\n"
            "[folder.work]\n"
            "path = \"/data/s-1-2/stubs/work\"\n"
            "delete_after_upload = false\n");
}

TEST(EngineConfig, AutoModeGolden) {
  const std::string text = velquin::engine_config_text("/lab/instr.lic", "\\\\server\\share\\runs", false,
                                                       std::string("5s"), "/data/s/stubs");
  EXPECT_EQ(text,
            "license_path = \"/lab/instr.lic\"\n"
            "\n"
            "[folder.auxiliary]\n"
            "path = \"/data/s/stubs/auxiliary\"\n"
            "delete_after_upload = false\n"
            "\n"
            "[folder.metadata]\n"
            "path = \"/data/s/stubs/metadata\"\n"
            "delete_after_upload = false\n"
            "\n"
            "[folder.processed]\n"
            "path = \"/data/s/stubs/processed\"\n"
            "delete_after_upload = false\n"
            "\n"
            "[folder.raw]\n"
            "path = \"//server/share/runs\"\n"
            "delete_after_upload = false\n"
            "confirmation_delay = \"5s\"\n"
            "\n"
            "[folder.work]\n"
            "path = \"/data/s/stubs/work\"\n"
            "delete_after_upload = false\n");
}

TEST(EngineConfig, HostileTextsStayData) {
  struct Case {
    std::string license;
    std::string expected;
  } cases[] = {
      {"a\"b\n[folder.evil]\npath = \"x\"", "a\"b\n[folder.evil]\npath = \"x\""},
      {"C:\\x\\\"y", "C:/x/\"y"},
      {std::string("tab\there\x01\x7f", 10), std::string("tab\there\x01\x7f", 10)},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    const std::string text = velquin::engine_config_text(c.license, "/raw\"]\n[x]", true, std::string("1s"), "/s");
    toml::table doc;
    ASSERT_NO_THROW(doc = toml::parse(text)) << text;
    EXPECT_EQ(doc["license_path"].value_or(std::string()), c.expected);
    EXPECT_EQ(doc["folder"]["raw"]["path"].value_or(std::string()), "/raw\"]\n[x]");
    EXPECT_EQ(doc.size(), 2u);
    ASSERT_TRUE(doc["folder"].as_table());
    EXPECT_EQ(doc["folder"].as_table()->size(), 5u);
    EXPECT_FALSE(doc.contains("x"));
  }
}

}  // namespace
