#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bridge_process.hpp"
#include "common/build_settings.hpp"
#include "common/endpoint.hpp"
#include "relay.hpp"
#include "tests/support/temp_dir.hpp"
#include "scripted_server.hpp"

namespace {

using namespace velquin::bridge::testing;

TEST(SseData, KeepsEachNonEmptyDataLinePayloadInOrder) {
  struct Case {
    std::string body;
    std::vector<std::string> payloads;
  };
  const Case cases[] = {
      {"data: {\"a\":1}\ndata:\ndata:   \n\n", {"{\"a\":1}"}},
      {"event: message\nid: 7\nretry: 3000\n: keep-alive\ndata: {\"b\":2}\n\n", {"{\"b\":2}"}},
      {"data:one\r\ndata: two \r\n\r\ndata:\tthree", {"one", "two", "three"}},
      {" data: indented\nDATA: upper\ndata", {}},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}", {}},
      {"", {}},
      {"data: \xC2\xA0x\xE3\x80\x80\n", {"x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(velquin::bridge::collect_sse_data(c.body), c.payloads) << c.body;
}

class BridgeRelay : public ::testing::Test {
 protected:
  // Publishes the server's address as the desktop program would, runs the bridge on `input`.
  Outcome relay(const ScriptedServer& server, const std::string& input) {
    url_ = "http://127.0.0.1:" + std::to_string(server.port()) + "/mcp";
    const auto file = velquin::endpoint_file_path(dir_ / velquin::build::identifier);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << velquin::endpoint_file_text({1, true, url_, token_, 4242, "0.4.0"});
    return run_bridge({"LOCALAPPDATA=" + dir_.string()}, input);
  }

  std::string connection_line() const {
    return "velquin-mcp: connected to " + url_ + " (endpoint " +
           velquin::endpoint_file_path(dir_ / velquin::build::identifier).string() + ")\n";
  }
  std::string send_error() const { return "error sending request for url (" + url_ + ")"; }
  std::string failure_line() const { return "velquin-mcp: request failed: " + send_error() + "\n"; }
  // The bridge's own answer to a relayed request that got none.
  static std::string unanswered(const std::string& id, const std::string& message) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32000,"message":")" + message + "\"}}\n";
  }
  std::string unreachable(const std::string& id) const {
    return unanswered(id, "could not reach the uploader's agent endpoint: " + send_error());
  }

  // The headers of one relayed request, in order, as the server read them.
  void expect_request_headers(const RecordedRequest& request, const std::optional<std::string>& session) const {
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Host", url_.substr(7, url_.size() - 7 - 4)},
        {"Authorization", "Bearer " + token_},
        {"Content-Type", "application/json"},
        {"Accept", "application/json, text/event-stream"},
    };
    if (session) expected.emplace_back("Mcp-Session-Id", *session);
    expected.emplace_back("Content-Length", std::to_string(request.body.size()));
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/mcp");
    EXPECT_EQ(request.headers, expected) << request.body;
  }

  test_support::TempDir scratch_;
  const std::filesystem::path& dir_ = scratch_.path();
  std::string url_;
  const std::string token_ = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
};

TEST_F(BridgeRelay, RelaysEachLineAndGoesOnAfterFailedSends) {
  const std::string initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  const std::string initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  const std::string list = R"(  {"jsonrpc":"2.0","id":2,"method":"tools/list"}  )";
  const std::string unauthorised = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
  const std::string dropped = R"({"jsonrpc":"2.0","id":4,"method":"ping"})";
  const std::string last_answered = R"({"jsonrpc":"2.0","id":5,"method":"ping"})";
  const std::string after_exit = R"({"jsonrpc":"2.0","id":6,"method":"ping"})";
  const std::string unterminated = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";

  ScriptedServer server({
      sse("event: message\nid: 1\ndata: {\"id\":1}\n\n", "session-1"),
      plain("202 Accepted", "", "session-other"),
      plain("401 Unauthorized", "missing or wrong bearer token"),
      // The next request then comes on a fresh connection, which is dropped unanswered.
      sse(": note\r\nevent: message\r\ndata: {\"id\":2}\r\ndata:\r\ndata:   \r\n\r\n", {},
          Step::After::close_connection),
      drop(),
      sse_then_go_away("data: {\"id\":5}\n\n"),
  });
  const auto outcome = relay(server, initialize + "\r\n" + "\n" + " \t \r\n" + initialized + "\n" + unauthorised + "\n" +
                                         list + "\n" + dropped + "\n" + last_answered + "\n" + after_exit + "\n" +
                                         unterminated);

  EXPECT_EQ(outcome.out, "{\"id\":1}\n" +
                             unanswered("3", "HTTP 401 from the uploader's agent endpoint: missing or wrong bearer token") +
                             "{\"id\":2}\n" + unreachable("4") + "{\"id\":5}\n" + unreachable("6") + unreachable("7"));
  EXPECT_EQ(outcome.err, connection_line() + failure_line() + failure_line() + failure_line());
  EXPECT_EQ(outcome.exit_code, 0);

  const auto requests = server.requests();
  const std::vector<std::string> bodies = {initialize, initialized, unauthorised, list, dropped, last_answered};
  ASSERT_EQ(requests.size(), bodies.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].body, bodies[i]);
    expect_request_headers(requests[i], i == 0 ? std::nullopt : std::optional<std::string>("session-1"));
  }
}

// The client never waits in vain: a request the endpoint answered without an answer of its own (an
// HTTP error, an empty stream) gets the bridge's error answer, with the HTTP status, for its id.
TEST_F(BridgeRelay, EveryRelayedRequestEndsInAnAnswer) {
  const std::string parse_error = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  const std::string long_text = std::string(199, 'a') + "\xC3\xA9" + std::string(50, 'b');
  struct Case {
    const char* name;
    Step reply;
    std::string line;
    std::string out;
  };
  const Case cases[] = {
      {"session gone", plain("404 Not Found", "Not Found: Session not found"),
       R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})",
       unanswered("7", "HTTP 404 from the uploader's agent endpoint: Not Found: Session not found")},
      {"text id, empty stream", sse(""), R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})",
       unanswered("\"a-1\"", "HTTP 200 from the uploader's agent endpoint, without an answer")},
      {"long body cut on a character boundary", plain("500 Internal Server Error", long_text),
       R"({"jsonrpc":"2.0","id":8,"method":"ping"})",
       unanswered("8", "HTTP 500 from the uploader's agent endpoint: " + std::string(199, 'a') + "\u2026")},
      {"plain JSON answer passed on", Step{"HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\n"
                                           "Content-Length: " + std::to_string(parse_error.size() + 2) + "\r\n\r\n" +
                                           parse_error + "\r\n"},
       R"({"jsonrpc":"2.0","id":9,"method":"ping","params":)" + std::string(100'000, '['), parse_error + "\n"},
      {"notification", plain("404 Not Found", "Not Found: Session not found"),
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"the client's own answer", plain("202 Accepted", ""), R"({"jsonrpc":"2.0","id":3,"result":{}})", ""},
      {"fractional id", plain("400 Bad Request", "x"), R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", ""},
  };
  for (const auto& c : cases) {
    ScriptedServer server({c.reply});
    const auto outcome = relay(server, c.line + "\n");
    EXPECT_EQ(outcome.out, c.out) << c.name;
    EXPECT_EQ(outcome.err, connection_line()) << c.name;
    EXPECT_EQ(outcome.exit_code, 0) << c.name;
  }
}

TEST_F(BridgeRelay, KeepsTheFirstUsableSessionIdForGood) {
  struct Case {
    const char* name;
    std::vector<std::string> offered;                 // the session header of each reply, "" for none
    std::vector<std::optional<std::string>> carried;  // the session header each request carried
  };
  const std::string empty_value = "\x01";  // stands for a header sent with an empty value
  const Case cases[] = {
      {"unusable then usable then different",
       {"caf\xC3\xA9", "s-2", "s-3", ""},
       {std::nullopt, std::nullopt, "s-2", "s-2"}},
      {"an empty value counts", {"", empty_value, "s-3"}, {std::nullopt, std::nullopt, ""}},
  };
  for (const auto& c : cases) {
    std::vector<Step> script;
    std::string input;
    for (std::size_t i = 0; i < c.offered.size(); ++i) {
      const std::string body = "data: {\"id\":" + std::to_string(i) + "}\n\n";
      if (c.offered[i] == empty_value)
        script.push_back(Step{"HTTP/1.1 200 OK\r\nMcp-Session-Id:\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body});
      else
        script.push_back(sse(body, c.offered[i]));
      input += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) + ",\"method\":\"ping\"}\n";
    }
    ScriptedServer server(script);
    const auto outcome = relay(server, input);
    EXPECT_EQ(outcome.exit_code, 0) << c.name;
    EXPECT_EQ(outcome.err, connection_line()) << c.name;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.carried.size()) << c.name;
    for (std::size_t i = 0; i < requests.size(); ++i) expect_request_headers(requests[i], c.carried[i]);
  }
}

TEST_F(BridgeRelay, EndsQuietlyAtALineThatIsNotUtf8) {
  ScriptedServer server({sse("data: {\"id\":1}\n\n"), sse("data: {\"id\":2}\n\n")});
  const auto outcome = relay(server, "{\"id\":1}\n{\"bad\":\"\xFF\"}\n{\"id\":2}\n");
  EXPECT_EQ(outcome.out, "{\"id\":1}\n");
  EXPECT_EQ(outcome.err, connection_line());
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
