// SIGKILL at random points of the program's owner-only file writes: the discovery file, the agent
// access settings and the key file are, after any kill, either the last write or the one before
// it, complete; never empty, never cut short, never gone; the key is never lost.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "child.hpp"
#include "common/build_settings.hpp"
#include "common/endpoint.hpp"
#include "core/credentials.hpp"
#include "fault_texts.hpp"
#include "mcp/state/settings.hpp"
#include "tests/support/private_home.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int rounds = 150;

struct Home {
  test_support::PrivateHome dirs{"velquin-faults"};
  fs::path home = dirs.home();
  fs::path data = dirs.data();
  fs::path config = dirs.config();
  fs::path app_data = data / std::string(velquin::build::identifier);
  fs::path mcp = app_data / "mcp";

  Home() {
    dirs.create_folders();
    dirs.use();  // the key store of this process reads the same file
  }
  std::vector<std::string> env() const {
    auto env = dirs.variables();
    env.push_back("PATH=/usr/bin:/bin");
    return env;
  }
};

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Which write the file holds, by the reader the program itself uses; none when it holds no
// complete write of the two allowed.
std::optional<std::uint64_t> write_held(const std::string& what, const Home& h, std::uint64_t last) {
  using namespace velquin;
  for (const std::uint64_t n : {last, last + 1}) {
    if (what == "endpoint") {
      const auto endpoint = read_endpoint_file(endpoint_file_path(h.app_data));
      if (endpoint && *endpoint == fault::endpoint_of(n)) return n;
    } else if (what == "settings") {
      const auto settings = mcp::parse_settings(test_support::read_text(h.mcp / "settings.json"));
      if (settings && *settings == fault::settings_of(n)) return n;
    } else {
      const auto key = KeyFileStore().key_file_load();
      if (key && *key && **key == fault::key_of(n)) return n;
    }
  }
  return std::nullopt;
}

fs::path written_file(const std::string& what, const Home& h) {
  if (what == "endpoint") return h.mcp / "endpoint.json";
  if (what == "settings") return h.mcp / "settings.json";
  return h.home / ".tessara" / "env";
}

class KilledWrite : public ::testing::TestWithParam<std::string> {};

TEST_P(KilledWrite, LeavesTheLastOrThePreviousWriteWhole) {
  const std::string what = GetParam();
  Home h;
  const auto seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pause_us(0, 3000);
  SCOPED_TRACE("seed " + std::to_string(seed));

  std::uint64_t last = 0;  // the last write known to have returned
  for (int round = 0; round < rounds; ++round) {
    fault_test::Child writer(FAULT_WRITER, {what, std::to_string(last + 1)}, h.env());
    // The first write of a round is complete before the kill can come; the rest are in flight.
    const auto first = writer.line();
    ASSERT_TRUE(first) << "the writer ended at once";
    last = std::stoull(*first);
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    writer.kill();
    while (const auto done = writer.line()) last = std::stoull(*done);

    const auto held = write_held(what, h, last);
    ASSERT_TRUE(held) << "round " << round << ": after write " << last << " the file holds\n"
                      << test_support::read_text(written_file(what, h));
    last = *held;
    ASSERT_EQ(mode_of(written_file(what, h)), 0600u);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, KilledWrite, ::testing::Values("endpoint", "settings", "key"),
                         [](const auto& info) { return info.param; });

}  // namespace

namespace {

// The agent access host of the end-to-end tests (the desktop program's start-up of agent access
// without its windows) killed at random points of its start, while it writes the discovery file and
// moves a laboratory key from the old plain file into the key file.
TEST(KilledStart, KeepsTheKeyAndNeverLeavesAHalfDiscoveryFile) {
  Home h;
  const fs::path roaming = h.config / std::string(velquin::build::identifier);
  const fs::path legacy = roaming / "credentials";
  fs::create_directories(h.mcp);
  fs::create_directories(roaming);
  std::ofstream(h.mcp / "settings.json") << R"({"enabled":true,"ever_enabled":true,"mode":"read_only"})";
  auto env = h.env();
  env.push_back("VELQUIN_TEST_API_BASE=http://127.0.0.1:9/v0");
  env.push_back("VELQUIN_TEST_WEBAPP_ROOT=http://127.0.0.1:9/webapp/");

  // How long a start takes here: until the key has moved and the discovery file is there.
  const auto started = [&] { return fs::exists(h.mcp / "endpoint.json") && !fs::exists(legacy); };
  std::chrono::microseconds start_time{};
  {
    std::ofstream(legacy) << "hdr.calibration.sig\n";
    const auto t0 = std::chrono::steady_clock::now();
    fault_test::Child server(MCP_TEST_SERVER, {}, env);
    while (!started()) {
      ASSERT_LT(std::chrono::steady_clock::now() - t0, 60s) << "the server did not start";
      std::this_thread::sleep_for(1ms);
    }
    start_time = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  }

  const auto seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> pause_us(0, start_time.count() * 3 / 2);
  SCOPED_TRACE("seed " + std::to_string(seed) + ", start " + std::to_string(start_time.count()) + " us");
  int discovery_files = 0;
  int keys_moved = 0;
  for (int round = 0; round < 40; ++round) {
    const std::string key = "hdr.round" + std::to_string(round) + std::string(round % 13, 'x') + ".sig";
    fs::remove(h.home / ".tessara" / "env");
    std::ofstream(legacy) << key << "\n";
    {
      fault_test::Child server(MCP_TEST_SERVER, {}, env);
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    }

    // The key is in the key file, or still in the old file.
    const auto stored = velquin::KeyFileStore().key_file_load();
    ASSERT_TRUE(stored) << stored.error();
    const bool in_key_file = *stored && **stored == key;
    const bool in_old_file = fs::exists(legacy) && test_support::read_text(legacy) == key + "\n";
    ASSERT_TRUE(in_key_file || in_old_file) << "round " << round << ": the key is lost";
    keys_moved += in_key_file && !in_old_file;

    // The discovery file is absent (the kill came first) or whole.
    if (fs::exists(h.mcp / "endpoint.json")) {
      const auto endpoint = velquin::read_endpoint_file(h.mcp / "endpoint.json");
      ASSERT_TRUE(endpoint) << "round " << round << ": " << endpoint.error().detail << "\n"
                            << test_support::read_text(h.mcp / "endpoint.json");
      ASSERT_TRUE(endpoint->enabled);
      ++discovery_files;
      fs::remove(h.mcp / "endpoint.json");
    }
  }
  // The kills fell before, during and after the writes.
  std::printf("discovery files written in %d of 40 rounds, keys moved in %d\n", discovery_files, keys_moved);
}

}  // namespace
