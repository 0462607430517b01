#include "mcp/handler.hpp"

#include <algorithm>

#include "mcp/audit.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/classify.hpp"
#include "mcp/confirm.hpp"
#include "mcp/tools.hpp"

namespace velquin::mcp {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

AuditDecision decision_of(ConfirmationOutcome outcome) {
  switch (outcome) {
    case ConfirmationOutcome::Denied:
      return AuditDecision::denied;
    case ConfirmationOutcome::TimedOut:
      return AuditDecision::timed_out;
    default:
      return AuditDecision::refused;
  }
}

std::uint64_t whole_milliseconds(std::chrono::steady_clock::duration elapsed) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

ordered_json AgentServerHandler::list_tools() { return tools_list_result(list_agent_tools(*context_->agent)); }

boost::asio::awaitable<std::expected<ordered_json, RpcError>> AgentServerHandler::call_tool(std::string name,
                                                                                           json arguments) {
  const ServerContext& context = *context_;
  McpState& agent = *context.agent;
  if (!agent_tool_listed(agent, name)) {
    co_return std::unexpected(RpcError{kInvalidParams, "unknown tool: " + name});
  }
  auto refuse = [&](ToolClass tool_class, AuditDecision decision, std::string text) {
    record_tool_activity(agent, context.app_data_dir, name, tool_class, decision, arguments, 0);
    return std::unexpected(RpcError{kInvalidRequest, std::move(text)});
  };

  const auto tool_class = classify_tool_call(name, arguments);
  if (!tool_class) co_return refuse(ToolClass::read, AuditDecision::refused, mcp_error_text(tool_class.error()));
  if (auto refusal = mode_gate(agent, name, *tool_class)) {
    co_return refuse(*tool_class, AuditDecision::refused, std::move(*refusal));
  }
  if (*tool_class != ToolClass::read) {
    const auto outcome =
        co_await await_confirmation(agent, context.app, name, *tool_class, arguments, context.confirmation_timeout);
    if (outcome != ConfirmationOutcome::Approved) {
      co_return refuse(*tool_class, decision_of(outcome), confirmation_refusal_text(outcome, name));
    }
  }

  // The clock starts after any confirmation: the person's time is not the tool's.
  const auto started = std::chrono::steady_clock::now();
  auto result = co_await call_tool_body(context, name, arguments);
  const auto duration = whole_milliseconds(std::chrono::steady_clock::now() - started);
  record_tool_activity(agent, context.app_data_dir, name, *tool_class,
                       *tool_class == ToolClass::read ? AuditDecision::auto_approved : AuditDecision::approved,
                       arguments, duration);
  if (!result) co_return std::unexpected(RpcError{kInvalidRequest, mcp_error_text(result.error())});

  ordered_json content = {{"type", "text"}, {"text", result->dump(-1, ' ', false, json::error_handler_t::replace)}};
  ordered_json answer = ordered_json::object();
  answer["content"] = ordered_json::array({std::move(content)});
  answer["isError"] = false;
  co_return answer;
}

}  // namespace velquin::mcp
