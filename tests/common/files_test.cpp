// The file primitives every reader and in-place writer of both programs stands on: nothing blocks,
// nothing swells, nothing is written through a link to another place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unsafe_files.hpp"

namespace {

namespace fs = std::filesystem;
using velquin::platform::FileFault;
using test_support::UnsafeFile;

// Error codes are equal when both category and number agree, so these two helpers also fix which
// category a fault is reported in.
std::error_code fault(FileFault f) { return velquin::platform::make_error_code(f); }
std::error_code system(int e) { return {e, std::generic_category()}; }

// A file that cannot be opened gives an empty text, the same as an empty file.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BoundedRead, RefusesWhatIsNotARegularFileOfBoundedSize) {
  constexpr std::size_t limit = 1 << 20;
  for (const auto& c : test_support::unsafe_files()) {
    // A new folder for each kind leaves the name `file` free for the next one to be planted.
    test_support::TempDir dir;
    const fs::path path = dir.path() / "file";
    test_support::plant_unsafe_file(path, c.kind);
    const auto read = velquin::platform::read_regular_file(path, limit);
    ASSERT_FALSE(read) << c.name;
    switch (c.kind) {
      case UnsafeFile::fifo:
      case UnsafeFile::endless_device: EXPECT_EQ(read.error(), fault(FileFault::not_regular)) << c.name; break;
      // A directory keeps the system's own error instead of being reported as not regular.
      case UnsafeFile::directory: EXPECT_EQ(read.error(), system(EISDIR)) << c.name; break;
      case UnsafeFile::oversized: EXPECT_EQ(read.error(), fault(FileFault::too_large)) << c.name; break;
      // Reading follows links, so a link without a target is reported as a missing file.
      case UnsafeFile::dangling_link: EXPECT_EQ(read.error(), system(ENOENT)) << c.name; break;
    }
  }
}

TEST(BoundedRead, ReadsARegularFileUpToItsLimitAndThroughALink) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "file";
  // 12295 bytes, deliberately no multiple of 4096, so the last piece of a blockwise read is a
  // partial one.
  const std::string content(4096 * 3 + 7, 'x');
  std::ofstream(path, std::ios::binary) << content;
  EXPECT_EQ(velquin::platform::read_regular_file(path, content.size()), content);
  // The limit is inclusive: 12295 bytes pass with a limit of 12295 and are refused with 12294.
  EXPECT_EQ(velquin::platform::read_regular_file(path, content.size() - 1).error(), fault(FileFault::too_large));
  fs::create_symlink(path, dir.path() / "link");
  EXPECT_EQ(velquin::platform::read_regular_file(dir.path() / "link", content.size()), content);
  std::ofstream(dir.path() / "empty");
  // An empty file fits even a limit of zero.
  EXPECT_EQ(velquin::platform::read_regular_file(dir.path() / "empty", 0), "");
}

struct Writer {
  const char* name;
  std::function<std::error_code(const fs::path&)> write;  // the error, or none
};

// The three primitives return different things; each lambda reduces its result to an error code,
// where an empty code means success, so one test can drive them alike.
const Writer writers[] = {
    {"write_whole_file",
     [](const fs::path& p) {
       auto r = velquin::platform::write_whole_file(p, "new");
       return r ? std::error_code() : r.error();
     }},
    {"touch_empty_file",
     [](const fs::path& p) {
       auto r = velquin::platform::touch_empty_file(p);
       return r ? std::error_code() : r.error();
     }},
    {"open_for_append",
     [](const fs::path& p) {
       auto r = velquin::platform::open_for_append(p, 0644);
       // Without a descriptor there is nothing to write or close.
       if (!r) return r.error();
       const bool written = ::write(*r, "new", 3) == 3;
       ::close(*r);
       return written ? std::error_code() : system(errno);
     }},
};

// A link, a hard link, a FIFO and a device at the written name: refused at once, and the file the
// link leads to keeps its content.
TEST(InPlaceWrite, NeverWritesThroughALinkNorBlocksOnASpecialFile) {
  for (const auto& writer : writers) {
    test_support::TempDir dir;
    const fs::path victim = dir.path() / "victim";
    std::ofstream(victim, std::ios::binary) << "precious";

    const fs::path soft = dir.path() / "soft";
    fs::create_symlink(victim, soft);
    EXPECT_EQ(writer.write(soft), fault(FileFault::symbolic_link)) << writer.name;

    const fs::path hard = dir.path() / "hard";
    fs::create_hard_link(victim, hard);
    // A hard link is no link by type; it is the victim itself under a second name, and what gives
    // it away is a link count of two.
    EXPECT_EQ(writer.write(hard), fault(FileFault::linked)) << writer.name;
    // Read after both attempts, so it covers the symbolic and the hard link; a writer that
    // truncated before checking would leave the text empty.
    EXPECT_EQ(read_text(victim), "precious") << writer.name;

    const fs::path fifo = dir.path() / "fifo";
    test_support::plant_unsafe_file(fifo, UnsafeFile::fifo);
    // ENXIO is what a non-blocking open for writing gives on a FIFO without a reader.
    EXPECT_EQ(writer.write(fifo), system(ENXIO)) << writer.name;  // nobody reads it: refused, not waited for
    // With a reader waiting the open succeeds, and the check refuses it.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // The reader has to stay open until this call is over, or the open would fail with ENXIO again
    // and the check of the file type would not be reached.
    EXPECT_EQ(writer.write(fifo), fault(FileFault::not_regular)) << writer.name;
    ::close(reader);

    EXPECT_EQ(writer.write("/dev/null"), fault(FileFault::not_regular)) << writer.name;

    const fs::path folder = dir.path() / "folder";
    fs::create_directory(folder);
    EXPECT_EQ(writer.write(folder), system(EISDIR)) << writer.name;
  }
}

TEST(InPlaceWrite, ReplacesTheContentOfItsOwnFile) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "file";
  // Longer than the new text, so a write that did not truncate would leave a visible tail.
  std::ofstream(path, std::ios::binary) << "a longer earlier content";
  ASSERT_TRUE(velquin::platform::write_whole_file(path, "new"));
  EXPECT_EQ(read_text(path), "new");
  ASSERT_TRUE(velquin::platform::touch_empty_file(path));
  EXPECT_EQ(read_text(path), "");
  auto fd = velquin::platform::open_for_append(dir.path() / "log", 0600);
  ASSERT_TRUE(fd);
  // The flag has to be cleared after opening, since a child writing through the descriptor would
  // otherwise get EAGAIN instead of waiting on a full pipe or similar target.
  EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0) << "the descriptor is handed to a child as it is";
  ::close(*fd);
  // The file did not exist, so its permissions come from the mode passed in.
  EXPECT_EQ(fs::status(dir.path() / "log").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
