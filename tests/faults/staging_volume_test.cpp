// The staging volume filling up while a drop is staged. The session folder lies on a small tmpfs
// of the test's own (in a private mount namespace), which is shrunk to what it holds while the
// staging worker copies: the worker meets "No space left on device" in the middle of its batch.
// Skipped with a message where mounts are not allowed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "commands/sync.hpp"
#include "engine_fixture.hpp"
#include "sync/progress.hpp"
#include "sync/staging_entries.hpp"
#include "sync/log_readback.hpp"
#include "sync/supervisor.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine_test::eventually;
using test_support::read_text;

namespace {

// Mounts of this process become its own (as root of a user namespace when not root); the reason
// when that is not allowed.
std::optional<std::string> private_mounts() {
  const auto failed = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
  } else {
    const auto uid = ::getuid();
    const auto gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("making mounts private");
  return std::nullopt;
}

std::uint64_t used_bytes(const fs::path& p) {
  struct statvfs st{};
  if (::statvfs(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
}

// Above the program's 2 GiB reserve by room for the drop; tmpfs takes memory only for what it holds.
constexpr std::uint64_t volume_mib = 2048 + 512;

class StagingVolume : public engine_test::EngineFixture {
 protected:
  void SetUp() override {
    if (const auto refused = private_mounts()) GTEST_SKIP() << "mounts are not allowed here (" << *refused << ")";
    volume_ = tmp.path() / "data";
    fs::create_directories(volume_);
    if (!resize(volume_mib * 1024 * 1024, false)) {
      GTEST_SKIP() << "mounting a tmpfs is not allowed here (" << std::strerror(errno) << ")";
    }
    EngineFixture::SetUp();
  }
  void TearDown() override {
    if (state) velquin::stop_engine_for_exit(*state);
    if (mounted_) ::umount2(volume_.c_str(), MNT_DETACH);
    if (!IsSkipped()) EngineFixture::TearDown();
  }

  bool resize(std::uint64_t bytes, bool remount) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    const bool done = ::mount("tmpfs", volume_.c_str(), "tmpfs", remount ? MS_REMOUNT : 0, options.c_str()) == 0;
    mounted_ = mounted_ || done;
    return done;
  }

  fs::path volume_;
  bool mounted_ = false;
};

TEST_F(StagingVolume, FillingUpDuringADropLeavesNoPartFileAndTheNextDropWorks) {
  ASSERT_NO_FATAL_FAILURE(start_held_engine());

  // 300 files of 1 MiB on the ordinary disk, each with bytes of its own.
  const fs::path source = tmp.path() / "run";
  fs::create_directories(source);
  std::vector<fs::path> files;
  for (int i = 0; i < 300; ++i) {
    files.push_back(source / ("part-" + std::to_string(i) + ".raw"));
    std::string bytes(1024 * 1024, static_cast<char>('A' + i % 26));
    bytes.replace(0, 8, std::to_string(10'000'000 + i));
    std::ofstream(files.back(), std::ios::binary) << bytes;
  }

  auto queued = velquin::copy_to_daemon(state, {source.string()});
  ASSERT_TRUE(queued) << queued.error().message;
  ASSERT_EQ(*queued, files.size());
  // A few files in, the volume has no room left.
  ASSERT_TRUE(eventually([&] { return velquin::count_files_in(dirs.staging) >= 3; }));
  // Shrinking below what the volume holds is refused, and the worker keeps copying: try again.
  bool full = false;
  for (int attempt = 0; attempt < 1000 && !full; ++attempt) full = resize(used_bytes(volume_) + 2 * 1024 * 1024, true);
  ASSERT_TRUE(full) << std::strerror(errno);

  ASSERT_TRUE(eventually([&] { return velquin::lock_app_state(*state)->manual_pending == 0; }, 120s));
  const auto progress = velquin::get_daemon_progress(*state);
  ASSERT_TRUE(progress.staging_error) << "the worker finished before the volume was full";
  EXPECT_NE(progress.staging_error->find("No space left on device"), std::string::npos) << *progress.staging_error;
  // Nothing in staging but whole files under their own names, for the engine to take.
  for (const auto& entry : fs::recursive_directory_iterator(dirs.staging)) {
    if (!entry.is_regular_file()) continue;
    const fs::path name = entry.path().filename();
    ASSERT_NE(name.extension(), ".tmp") << entry.path();
    EXPECT_EQ(read_text(entry.path()), read_text(source / name)) << entry.path();
  }
  for (const auto& file : files) ASSERT_EQ(fs::file_size(file), 1024u * 1024u) << file;

  // Room again: the same drop goes through whole.
  ASSERT_TRUE(resize(volume_mib * 1024 * 1024, true)) << std::strerror(errno);
  fs::remove(hold);
  ASSERT_TRUE(eventually([&] { return velquin::count_files_in(dirs.staging) == 0; }, 60s));
  queued = velquin::copy_to_daemon(state, {source.string()});
  ASSERT_TRUE(queued) << queued.error().message;
  ASSERT_TRUE(eventually([&] {
    return velquin::lock_app_state(*state)->manual_pending == 0 && velquin::count_files_in(dirs.staging) == 0;
  }, 180s));
  for (const auto& file : files) EXPECT_EQ(read_text(copies / "run" / file.filename()), read_text(file)) << file;
  EXPECT_FALSE(velquin::get_daemon_progress(*state).staging_error);
}

}  // namespace
