// The key file: lenient reading, whole-file rewrites through a fresh owner-only env.tmp.
#include <optional>
#include <string>
#include <vector>

#include "core/credentials.hpp"
#include "tests/core/key_fixture.hpp"
#include "tests/support/unsafe_files.hpp"

namespace velquin::testing {
namespace {

const std::string header =
    "# Velquin Tessara Uploader configuration.\n"
    "         # Written by the app; safe to edit by hand or to deploy by configuration\n"
    "         # management. Keep the file readable only by you.\n";

enum class Op { load, save, clear };
enum class Stale { none, file_0644, link };

struct Case {
  std::string name;
  std::optional<std::string> before;  // none: no key file
  Op op;
  std::string outcome;                // "key:<value>", "none", "ok" or "error:<text>"
  std::optional<std::string> after;   // the exact file text afterwards; none: still no key file
  Stale stale = Stale::none;
};

std::string run(Op op) {
  KeyFileStore store;
  switch (op) {
    case Op::load: {
      auto loaded = store.key_file_load();
      if (!loaded) return "error:" + loaded.error();
      return *loaded ? "key:" + **loaded : "none";
    }
    case Op::save: {
      auto saved = store.key_file_save("new-key");
      return saved ? "ok" : "error:" + saved.error();
    }
    case Op::clear: {
      auto cleared = store.key_file_clear();
      return cleared ? "ok" : "error:" + cleared.error();
    }
  }
  return {};
}

using KeyFile = KeyHome;

TEST_F(KeyFile, ReadsLenientlyAndRewritesExactlyWithOwnerOnlyMode) {
  const std::string invalid = "VELQUIN_API_KEY=ab\xff\n";
  const std::string unreadable = "error:" + key_file().string() + " is unreadable: stream did not contain valid UTF-8";
  const std::vector<Case> cases = {
      {"missing file loads no key", std::nullopt, Op::load, "none", std::nullopt},
      {"missing file cleared gives the header", std::nullopt, Op::clear, "ok", header},
      {"missing file saved", std::nullopt, Op::save, "ok", header + "VELQUIN_API_KEY=new-key\n"},
      {"empty value", "VELQUIN_API_KEY=\n", Op::load, "none", "VELQUIN_API_KEY=\n"},
      {"blank value", "VELQUIN_API_KEY=   \n", Op::load, "none", "VELQUIN_API_KEY=   \n"},
      {"blanks around key, = and a value with =", "  VELQUIN_API_KEY \t=  a=b=c  \n", Op::load, "key:a=b=c",
       "  VELQUIN_API_KEY \t=  a=b=c  \n"},
      {"last line without line feed", "A=1\nVELQUIN_API_KEY=k9", Op::load, "key:k9", "A=1\nVELQUIN_API_KEY=k9"},
      {"quotes are part of the value", "VELQUIN_API_KEY=\"q\"\n", Op::load, "key:\"q\"", "VELQUIN_API_KEY=\"q\"\n"},
      {"other letter case is another entry", "velquin_api_key=x\n", Op::load, "none", "velquin_api_key=x\n"},
      {"other letter case kept on save", "velquin_api_key=x\n", Op::save, "ok",
       header + "velquin_api_key=x\nVELQUIN_API_KEY=new-key\n"},
      {"several keys: the first loads", "VELQUIN_API_KEY=one\nX=1\nVELQUIN_API_KEY=two\n", Op::load, "key:one",
       "VELQUIN_API_KEY=one\nX=1\nVELQUIN_API_KEY=two\n"},
      {"several keys: save replaces the first", "VELQUIN_API_KEY=one\nX=1\nVELQUIN_API_KEY=two\n", Op::save, "ok",
       header + "VELQUIN_API_KEY=new-key\nX=1\nVELQUIN_API_KEY=two\n"},
      {"several keys: clear removes all", "VELQUIN_API_KEY=one\nX=1\nVELQUIN_API_KEY=two\n", Op::clear, "ok",
       header + "X=1\n"},
      {"CRLF without final newline", "# mine\r\nA = 1\r\nVELQUIN_API_KEY=old\r\nB=2", Op::save, "ok",
       header + "A=1\nVELQUIN_API_KEY=new-key\nB=2\n"},
      {"comments, blanks and lines without = go", "# mine\n\n  \nnoequals\nZ=9\n#VELQUIN_API_KEY=c\n", Op::clear, "ok",
       header + "Z=9\n"},
      {"stale env.tmp with mode 0644", "A=1\n", Op::save, "ok", header + "A=1\nVELQUIN_API_KEY=new-key\n",
       Stale::file_0644},
      {"env.tmp as a symbolic link", "A=1\n", Op::clear, "ok", header + "A=1\n", Stale::link},
      {"not UTF-8: load fails", invalid, Op::load, unreadable, invalid},
      {"not UTF-8: save leaves the file", invalid, Op::save, unreadable, invalid},
      {"not UTF-8: clear leaves the file", invalid, Op::clear, unreadable, invalid},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(tool_dir(), ignored);
    const fs::path victim = root / "victim";
    write_text(victim, "victim");
    if (c.before) {
      write_key_file_text(*c.before);
      fs::permissions(key_file(), fs::perms(0644));
    }
    if (c.stale != Stale::none) fs::create_directories(tool_dir());
    if (c.stale == Stale::file_0644) {
      write_text(tool_dir() / "env.tmp", "stale");
      fs::permissions(tool_dir() / "env.tmp", fs::perms(0644));
    }
    if (c.stale == Stale::link) fs::create_symlink(victim, tool_dir() / "env.tmp");

    EXPECT_EQ(run(c.op), c.outcome);
    if (c.after) {
      EXPECT_EQ(read_text(key_file()), *c.after);
    } else {
      EXPECT_FALSE(fs::exists(key_file()));
    }
    const bool rewritten = c.outcome == "ok";
    if (rewritten) {
      EXPECT_EQ(mode_of(key_file()), 0600u);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(key_file())));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(tool_dir() / "env.tmp")));
    EXPECT_EQ(read_text(victim), "victim");
  }
}

TEST_F(KeyFile, FailuresNameTheFolderAndLeaveTheFileAlone) {
  fs::remove_all(tool_dir());
  write_text(tool_dir(), "a plain file where the folder belongs");
  const std::string cannot_create = "error:cannot create " + tool_dir().string() + ": File exists";
  EXPECT_EQ(run(Op::save), cannot_create);
  EXPECT_EQ(run(Op::clear), cannot_create);
  // No key file can be there, yet "no key" would hide the fault from the user.
  EXPECT_EQ(run(Op::load), "error:" + key_file().string() + " is unreadable: Not a directory");
  EXPECT_EQ(read_text(tool_dir()), "a plain file where the folder belongs");

  fs::remove(tool_dir());
  fs::create_directories(key_file());  // a folder where the key file belongs cannot be read
  EXPECT_EQ(run(Op::load), "error:" + key_file().string() + " is unreadable: Is a directory");
}

// A FIFO in the key file's place once held the key store lock for good, so that pasting a key hung;
// a link to /dev/zero filled the memory. Every operation now answers at once with the reason, and
// leaves whatever stands there alone.
TEST_F(KeyFile, WhatIsNoRegularFileOfBoundedSizeIsRefusedAtOnce) {
  using test_support::UnsafeFile;
  for (const auto& c : test_support::unsafe_files()) {
    fs::remove_all(tool_dir());
    fs::create_directories(tool_dir());
    test_support::plant_unsafe_file(key_file(), c.kind);
    const std::string unreadable = "error:" + key_file().string() + " is unreadable: ";
    std::string refusal;
    switch (c.kind) {
      case UnsafeFile::fifo:
      case UnsafeFile::endless_device: refusal = unreadable + "not a regular file"; break;
      case UnsafeFile::directory: refusal = unreadable + "Is a directory"; break;
      case UnsafeFile::oversized: refusal = unreadable + "the file is larger than 1048576 bytes"; break;
      case UnsafeFile::dangling_link: refusal = ""; break;
    }
    if (refusal.empty()) {
      // A link to nothing is no key file: the key goes into a file of its own in the link's place.
      EXPECT_EQ(run(Op::load), "none") << c.name;
      EXPECT_EQ(run(Op::save), "ok") << c.name;
      EXPECT_EQ(run(Op::load), "key:new-key") << c.name;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(key_file()))) << c.name;
      continue;
    }
    const auto before = fs::symlink_status(key_file()).type();
    EXPECT_EQ(run(Op::load), refusal) << c.name;
    EXPECT_EQ(run(Op::save), refusal) << c.name;
    EXPECT_EQ(run(Op::clear), refusal) << c.name;
    EXPECT_EQ(fs::symlink_status(key_file()).type(), before) << c.name;
  }
}

TEST_F(KeyFile, HomeFolderRules) {
  struct HomeCase {
    std::optional<std::string> home, profile, drive, path;
    std::string outcome;
  };
  const fs::path profile = root / "profile";
  fs::create_directories(profile);
  const std::vector<HomeCase> cases = {
      {"", profile.string(), std::nullopt, std::nullopt, "ok"},
      {std::nullopt, std::nullopt, "C:", std::nullopt, "error:cannot locate a home directory"},
  };
  for (const auto& c : cases) {
    auto set = [](const char* name, const std::optional<std::string>& value) {
      value ? setenv(name, value->c_str(), 1) : unsetenv(name);
    };
    set("HOME", c.home);
    set("USERPROFILE", c.profile);
    set("HOMEDRIVE", c.drive);
    set("HOMEPATH", c.path);
    EXPECT_EQ(run(Op::save), c.outcome);
    EXPECT_EQ(run(Op::clear), c.outcome);
    if (c.outcome == "ok") {
      EXPECT_EQ(read_text(profile / ".tessara" / "env"), header);
    } else {
      EXPECT_EQ(run(Op::load), c.outcome);
    }
  }
}

}  // namespace
}  // namespace velquin::testing
