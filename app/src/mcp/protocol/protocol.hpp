// The MCP message model of the local server: one JSON-RPC request in, one response out. This layer
// does what a server library would: it checks each request's `_meta`, answers `initialize`, `ping`,
// server discovery and unknown methods itself, and hands the five methods that belong to the agent
// server (tools and prompts) to its handler.
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace velquin::mcp {

// A JSON-RPC error answer: code and message, never data.
struct RpcError {
  int code = 0;
  std::string message;
  bool operator==(const RpcError&) const = default;
};

inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kUnsupportedProtocolVersion = -32022;

// What a client said in `initialize`; a later `initialize` on the same session replaces it.
struct PeerInfo {
  std::string protocol_version;  // as requested, not as agreed
  nlohmann::json capabilities;
  nlohmann::json client_info;
};

// The per-session peer information, shared by the session's concurrent requests.
class SessionPeer {
 public:
  void store(PeerInfo info);
  std::optional<PeerInfo> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<PeerInfo> info_;
};

// The agent server's side of the exchange: tools and prompts.
class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  // {"tools":[...]} for the current catalogue.
  virtual nlohmann::ordered_json list_tools() = 0;
  // The CallToolResult, or the error answer. `arguments` is null when the call carried none.
  virtual boost::asio::awaitable<std::expected<nlohmann::ordered_json, RpcError>> call_tool(
      std::string name, nlohmann::json arguments) = 0;
  // The session `id` that this handler serves was opened (or opened again) by a successful
  // `initialize` whose client calls itself `client_info`; and, once after that, it has ended. Both
  // are called by the session store under its lock: they must be quick and must not call back.
  virtual void session_opened(const std::string& /*id*/, const nlohmann::json& /*client_info*/) {}
  virtual void session_closed(const std::string& /*id*/) {}
};

// Answers one JSON-RPC request (a message with a method and an id) with the whole response message.
// Never throws for anything a client can send.
boost::asio::awaitable<nlohmann::ordered_json> answer_request(ServerHandler& handler,
                                                              const nlohmann::json& request,
                                                              SessionPeer& peer);

// The response message for an id: a result, or an error object with code and message.
nlohmann::ordered_json rpc_result(const nlohmann::json& id, nlohmann::ordered_json result);
nlohmann::ordered_json rpc_error(const nlohmann::json& id, const RpcError& error);

}  // namespace velquin::mcp
