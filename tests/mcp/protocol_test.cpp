/*
 * Sends JSON-RPC requests through answer_request and compares the replies as text, so key order
 * and wording are pinned as well as values. The handler supplies the tool results and the peer
 * carries what initialize recorded, which later requests on the same peer depend on. The protocol
 * version, taken from a request's _meta or from the session, decides which fields are required,
 * whether ping exists and whether a result carries resultType.
 */
#include "mcp/protocol/protocol.hpp"

#include <gtest/gtest.h>

#include "run_sync.hpp"

namespace velquin::mcp {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::run_sync;

// Gives fixed answers, so whatever else appears in a reply was added by the protocol layer.
class FixedHandler : public ServerHandler {
 public:
  ordered_json list_tools() override { return ordered_json{{"tools", ordered_json::array()}}; }
  // The parameters are taken by value, so they live in the coroutine frame and stay valid if it is
  // suspended.
  boost::asio::awaitable<std::expected<ordered_json, RpcError>> call_tool(std::string name, json arguments) override {
    last_arguments = arguments;
    // The code and message must reach the client unchanged, as the last case of the first test
    // checks.
    if (name == "fails") co_return std::unexpected(RpcError{-32600, "it failed ()"});
    co_return ordered_json{{"called", name}};
  }
  json last_arguments;
};

// Runs the coroutine to its end inside one expression, so the temporary parsed request outlives
// it.
std::string answer(FixedHandler& handler, SessionPeer& peer, const std::string& request) {
  return run_sync(answer_request(handler, json::parse(request), peer)).dump();
}

// Either field can be left out to provoke the check for it. An empty capabilities object is enough
// to satisfy that check.
json meta(std::optional<std::string> version, bool capabilities) {
  json m = json::object();
  if (version) m["io.modelcontextprotocol/protocolVersion"] = *version;
  if (capabilities) m["io.modelcontextprotocol/clientCapabilities"] = json::object();
  return m;
}

// The id is fixed at 7, and each expected reply has to repeat it.
std::string request(std::string_view method, json params) {
  return json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}, {"params", std::move(params)}}.dump();
}

TEST(Protocol, MetaChecksComeBeforeTheHandler) {
  FixedHandler handler;
  SessionPeer peer;
  struct Case {
    std::string method;
    json params;
    std::string reply;
  };
  // One message names every bad field, the version first. A version of the wrong type, such as 5,
  // is listed just like an absent one.
  const std::string missing_both =
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities"}})";
  // Naming 2026-07-28 makes clientCapabilities required, takes ping away and adds resultType,
  // while 2025-06-18 does none of this. server/discover wants both fields even when no version is
  // named, but resources/list without _meta goes straight to the unknown-method error. The last
  // reply uses the delimiter x because its message ends in a bracket and a quote, which would
  // close a plain raw string early.
  const Case cases[] = {
      {"tools/list", {{"_meta", meta("2099-01-01", true)}},
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32022,"message":"Unsupported protocol version"}})"},
      {"tools/list", {{"_meta", meta("2026-07-28", false)}},
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"request _meta is missing or has malformed required fields: io.modelcontextprotocol/clientCapabilities"}})"},
      {"server/discover", json::object(), missing_both},
      {"server/discover", {{"_meta", {{"io.modelcontextprotocol/protocolVersion", 5}}}}, missing_both},
      {"tools/list", {{"_meta", meta("2025-06-18", false)}}, R"({"jsonrpc":"2.0","id":7,"result":{"tools":[]}})"},
      {"tools/list", {{"_meta", meta("2026-07-28", true)}},
       R"({"jsonrpc":"2.0","id":7,"result":{"tools":[],"resultType":"complete"}})"},
      {"ping", {{"_meta", meta("2025-06-18", false)}}, R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {"ping", {{"_meta", meta("2026-07-28", true)}},
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"ping"}})"},
      {"resources/list", json::object(), R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"resources/list"}})"},
      {"prompts/get", {{"name", "Project_Overview"}},
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"unknown prompt: Project_Overview"}})"},
      {"tools/call", {{"name", 3}}, R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Invalid params"}})"},
      {"tools/call", {{"name", "fails"}}, R"x({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"it failed ()"}})x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer(handler, peer, request(c.method, c.params)), c.reply) << c.method << " " << c.params.dump();
  }
}

// The version offered in the reply and the one kept for the session can differ: asking for
// 2026-07-28 is answered with 2025-11-25, yet the peer stores what was asked for. A ping without
// _meta goes by the stored version and is therefore unknown.
TEST(Protocol, PingFollowsTheVersionAskedForInInitialize) {
  FixedHandler handler;
  SessionPeer peer;
  const auto init = answer(handler, peer,
                           request("initialize", {{"protocolVersion", "2026-07-28"},
                                                  {"capabilities", json::object()},
                                                  {"clientInfo", {{"name", "c"}, {"version", "1"}}}}));
  EXPECT_NE(init.find(R"("protocolVersion":"2025-11-25")"), std::string::npos) << init;
  EXPECT_EQ(peer.get()->protocol_version, "2026-07-28");
  EXPECT_EQ(answer(handler, peer, request("ping", json::object())),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"ping"}})");

  // A second initialize on the same peer replaces the stored version. Its reply is dropped, since
  // the ping that works again shows the effect.
  answer(handler, peer, request("initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}}));
  EXPECT_EQ(answer(handler, peer, request("ping", json::object())), R"({"jsonrpc":"2.0","id":7,"result":{}})");
}

// Missing arguments reach the handler as null and not as an empty object, so a tool can tell the
// two apart.
TEST(Protocol, ToolCallArgumentsArriveAsSentOrNull) {
  FixedHandler handler;
  SessionPeer peer;
  answer(handler, peer, request("tools/call", {{"name", "t"}}));
  EXPECT_TRUE(handler.last_arguments.is_null());
  answer(handler, peer, request("tools/call", {{"name", "t"}, {"arguments", {{"b", 1}, {"a", 2}}}}));
  // The json type sorts object keys, so b sent before a comes out after it. The values are kept,
  // the order of sending is not.
  EXPECT_EQ(handler.last_arguments.dump(), R"({"a":2,"b":1})");
}

TEST(Protocol, DiscoveryListsTheKnownVersions) {
  FixedHandler handler;
  SessionPeer peer;
  // Both _meta fields are given because discovery is refused without them.
  const auto reply = json::parse(answer(handler, peer, request("server/discover", {{"_meta", meta("2026-07-28", true)}})));
  // The list runs from oldest to newest and includes 2026-07-28, although initialize answers a
  // request for that version with 2025-11-25.
  EXPECT_EQ(reply["result"]["supportedVersions"].dump(),
            R"(["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"])");
  EXPECT_EQ(reply["result"]["serverInfo"]["name"], "velquin-tessara");
  EXPECT_EQ(reply["result"]["resultType"], "complete");
}

}  // namespace
}  // namespace velquin::mcp
