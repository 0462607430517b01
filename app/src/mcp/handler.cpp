#include "mcp/handler.hpp"

#include <algorithm>

#include "mcp/catalogue.hpp"

namespace velquin::mcp {

nlohmann::ordered_json AgentServerHandler::list_tools() {
  return tools_list_result(list_agent_tools(*context_->agent));
}

boost::asio::awaitable<std::expected<nlohmann::ordered_json, RpcError>> AgentServerHandler::call_tool(
    std::string name, nlohmann::json arguments) {
  const auto tools = list_agent_tools(*context_->agent);
  const bool registered =
      std::any_of(tools.begin(), tools.end(), [&](const Tool& tool) { return tool.name == name; });
  if (!registered) co_return std::unexpected(RpcError{kInvalidParams, "unknown tool: " + name});
  (void)arguments;
  co_return std::unexpected(RpcError{kMethodNotFound, "tools/call"});
}

}  // namespace velquin::mcp
