#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bridge_process.hpp"
#include "common/build_settings.hpp"
#include "common/endpoint.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unsafe_files.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using velquin::bridge::testing::run_bridge;

const std::string not_found_tail =
    "\n"
    "\n"
    "The app is running as a different user, or under a\n"
    "different home directory than this client. In the app,\n"
    "open MCP > Copy expected path and compare the two.";

std::string not_found(const std::string& path) {
  return "Could not find the uploader's agent endpoint.\n\nLooked at:\n" + path + not_found_tail + "\n";
}

std::string unreadable(const std::string& path, const std::string& detail) {
  return "Could not find the uploader's agent endpoint.\n\nLooked at:\n" + path + not_found_tail +
         "\n\n(the file is there but could not be read: " + detail + ")\n";
}

std::string stale(const std::string& address) {
  return "The uploader's agent endpoint is stale - it points at\n" + address +
         ", which is not answering. The app was\n"
         "probably restarted since this file was written.\n"
         "Restart the uploader, then reconnect.\n";
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct StartupCase {
  const char* name;
  std::vector<std::string> environment;  // "{dir}" stands for the case's folder
  std::optional<std::string> file;       // endpoint.json under {dir}/{id}/mcp; "{port}" filled in
  std::string expected_err;              // "{dir}", "{id}", "{port}" and "{closed}" filled in
};

// Every failure to find a usable endpoint: its explanation alone on standard error, exit code 1,
// nothing on standard output.
TEST(BridgeStartup, ExplainsEveryUnusableEndpointAndEndsWithCodeOne) {
  const std::string data = "{dir}/{id}/mcp/endpoint.json";
  const std::string token(64, 'f');
  auto record = [&](bool enabled, const std::string& url) {
    return velquin::endpoint_file_text({1, enabled, url, token, 77, "0.4.0"});
  };
  const std::string written = record(true, "http://127.0.0.1:{port}/mcp");
  const std::string duplicated =
      replace_all(written, "  \"token\"", "  \"url\": \"http://127.0.0.1:{port}/mcp\",\n  \"token\"");

  const StartupCase cases[] = {
      {"no folder at all", {"PATH=/usr/bin:/bin"}, std::nullopt,
       "Could not resolve this machine's application data directory.\n"},
      {"no file", {"LOCALAPPDATA={dir}"}, std::nullopt, not_found(data)},
      {"no file in the XDG data folder", {"XDG_DATA_HOME={dir}/xdg"}, std::nullopt,
       not_found("{dir}/xdg/{id}/mcp/endpoint.json")},
      {"no file under the home folder", {"HOME={dir}/home"}, std::nullopt,
       not_found("{dir}/home/.local/share/{id}/mcp/endpoint.json")},
      {"empty file", {"LOCALAPPDATA={dir}"}, "", unreadable(data, "EOF while parsing a value at line 1 column 0")},
      {"duplicate key", {"LOCALAPPDATA={dir}"}, duplicated,
       unreadable(data, "duplicate field `url` at line 5 column 7")},
      {"byte-order mark", {"LOCALAPPDATA={dir}"}, "\xEF\xBB\xBF" + written,
       unreadable(data, "expected value at line 1 column 1")},
      {"not UTF-8", {"LOCALAPPDATA={dir}"}, "{\"url\":\"\xC3\x28\"}",
       unreadable(data, "stream did not contain valid UTF-8")},
      {"switched off while the endpoint answers", {"LOCALAPPDATA={dir}"}, record(false, "http://127.0.0.1:{port}/mcp"),
       "Agent access is switched off in Velquin Tessara Uploader.\n"
       "The app is running. Open it, click MCP in the title row, and\n"
       "enable agent access - then reconnect.\n"},
      {"stale address", {"LOCALAPPDATA={dir}"}, record(true, "http://127.0.0.1:{closed}/mcp"),
       stale("127.0.0.1:{closed}")},
      {"address without a scheme", {"LOCALAPPDATA={dir}"}, record(true, "127.0.0.1:{port}/mcp"), stale("")},
  };

  // A port that answers (nobody accepts, so a probe would stay in its queue) and one that refuses.
  asio::io_context io;
  tcp::acceptor listening(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  listening.non_blocking(true);
  tcp::socket bound_only(io);
  bound_only.open(tcp::v4());
  bound_only.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const std::string port = std::to_string(listening.local_endpoint().port());
  const std::string closed = std::to_string(bound_only.local_endpoint().port());

  for (const auto& c : cases) {
    test_support::TempDir scratch;
    const auto& dir = scratch.path();
    auto fill = [&](const std::string& text) {
      const std::string id(velquin::build::identifier);
      return replace_all(
          replace_all(replace_all(replace_all(text, "{dir}", dir.string()), "{id}", id), "{port}", port),
          "{closed}", closed);
    };
    if (c.file) {
      const auto file = velquin::endpoint_file_path(dir / velquin::build::identifier);
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << fill(*c.file);
    }
    std::vector<std::string> environment;
    for (const auto& entry : c.environment) environment.push_back(fill(entry));

    const auto outcome = run_bridge(environment, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
    EXPECT_EQ(outcome.err, fill(c.expected_err)) << c.name;
    EXPECT_EQ(outcome.exit_code, 1) << c.name;
    EXPECT_EQ(outcome.out, "") << c.name;
  }

  boost::system::error_code ec;
  tcp::socket probe(io);
  listening.accept(probe, ec);
  EXPECT_EQ(ec, asio::error::would_block) << "a start-up that refused reached out to the endpoint";
}

// Whatever stands in the discovery file's place, the bridge neither waits nor swells: it explains
// and ends with code 1.
TEST(BridgeStartup, ExplainsADiscoveryFileThatIsNoRegularFile) {
  using test_support::UnsafeFile;
  for (const auto& c : test_support::unsafe_files()) {
    test_support::TempDir scratch;
    const auto file = velquin::endpoint_file_path(scratch.path() / velquin::build::identifier);
    std::filesystem::create_directories(file.parent_path());
    test_support::plant_unsafe_file(file, c.kind);
    std::string expected;
    switch (c.kind) {
      case UnsafeFile::fifo:
      case UnsafeFile::endless_device: expected = unreadable(file.string(), "not a regular file"); break;
      case UnsafeFile::directory: expected = unreadable(file.string(), "Is a directory (os error 21)"); break;
      case UnsafeFile::oversized:
        expected = unreadable(file.string(), "the file is larger than 1048576 bytes");
        break;
      case UnsafeFile::dangling_link: expected = not_found(file.string()); break;
    }
    const auto outcome = run_bridge({"LOCALAPPDATA=" + scratch.path().string()}, "");
    EXPECT_EQ(outcome.err, expected) << c.name;
    EXPECT_EQ(outcome.exit_code, 1) << c.name;
    EXPECT_EQ(outcome.out, "") << c.name;
  }
}

}  // namespace
