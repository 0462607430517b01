// The agent server's request handler: the tool catalogue, tool calls with their gate,
// confirmation and record, and the shared context every MCP session's handler works with.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "core/state.hpp"
#include "framework/app.hpp"
#include "mcp/protocol/protocol.hpp"
#include "mcp/records/confirm.hpp"
#include "mcp/session/internal.hpp"
#include "mcp/session/signin.hpp"
#include "mcp/state/state.hpp"

namespace velquin::mcp {

// What the server start hands every session's handler.
struct ServerContext {
  std::optional<fw::App> app;  // none in headless tests: no windows, no sign-in
  McpStateHandle agent;
  AppStateHandle state;
  std::filesystem::path app_data_dir;  // where the audit log lives
  std::chrono::steady_clock::duration confirmation_timeout = kConfirmationTimeout;
  // Tests only: a scripted page and a fake web app in place of the sign-in window and the
  // configured internal API.
  TokenRequest session_tokens;
  std::optional<InternalApi> internal_api;
};

// The session tokens of the tools: the sign-in window's page, or none without an application.
TokenRequest session_tokens_of(const ServerContext& context);
// The internal API of the tools; none without an application.
std::optional<InternalApi> internal_api_of(const ServerContext& context);

class AgentServerHandler : public ServerHandler {
 public:
  explicit AgentServerHandler(std::shared_ptr<const ServerContext> context) : context_(std::move(context)) {}

  nlohmann::ordered_json list_tools() override;
  boost::asio::awaitable<std::expected<nlohmann::ordered_json, RpcError>> call_tool(std::string name,
                                                                                    nlohmann::json arguments) override;
  // A session's client is listed in the agent state's `clients` while its session lives, by the
  // name and version it gave in `initialize`.
  void session_opened(const std::string& id, const nlohmann::json& client_info) override;
  void session_closed(const std::string& id) override;

 private:
  std::shared_ptr<const ServerContext> context_;
};

}  // namespace velquin::mcp
