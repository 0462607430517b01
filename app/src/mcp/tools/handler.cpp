#include "mcp/tools/handler.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "mcp/records/audit.hpp"
#include "mcp/records/confirm.hpp"
#include "mcp/tools/bodies.hpp"
#include "mcp/tools/catalogue.hpp"
#include "mcp/tools/classify.hpp"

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

// What a client calls itself, as it may be shown: its name and version as text, without control
// characters, each cut to a length a window row can hold.
std::string client_label(const json& client_info) {
  constexpr std::size_t kLongest = 100;  // code points of each part
  auto part = [&](const char* key) {
    std::string out;
    const auto it = client_info.is_object() ? client_info.find(key) : client_info.end();
    if (it == client_info.end() || !it->is_string()) return out;
    std::size_t points = 0;
    for (const unsigned char c : it->get_ref<const std::string&>()) {
      const bool starts_point = (c & 0xC0) != 0x80;
      if (starts_point && ++points > kLongest) break;
      out.push_back(c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c));
    }
    return out;
  };
  std::string label = part("name");
  const std::string version = part("version");
  if (!label.empty() && !version.empty()) label += ' ';
  return label + version;
}

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count()));
}

// Records a decided call. The audit line is a file write that may wait on the disk: with an
// application it goes to the blocking pool, so that the lane this request runs on keeps serving its
// other connections meanwhile; the answer still waits for the record.
boost::asio::awaitable<void> record(const ServerContext& context, const std::string& name, ToolClass tool_class,
                                    AuditDecision decision, const json& arguments, std::uint64_t duration_ms) {
  auto run = [agent = context.agent, dir = context.app_data_dir, name, tool_class, decision, arguments,
              duration_ms] { record_tool_activity(*agent, dir, name, tool_class, decision, arguments, duration_ms); };
  if (!context.app) {
    run();
    co_return;
  }
  auto task = context.app->runtime().blocking(std::move(run));
  co_await std::move(task);
}

}  // namespace

void AgentServerHandler::session_opened(const std::string& id, const json& client_info) {
  AgentClient client{client_label(client_info), id, wall_clock_ms()};
  auto guard = lock_agent_state(*context_->agent);
  auto& clients = guard->status.clients;
  const auto it = std::find_if(clients.begin(), clients.end(), [&](const AgentClient& c) { return c.session == id; });
  // A session opened again keeps its place and its time; it may call itself something else now.
  if (it != clients.end()) {
    it->name = std::move(client.name);
  } else {
    clients.push_back(std::move(client));
  }
}

void AgentServerHandler::session_closed(const std::string& id) {
  auto guard = lock_agent_state(*context_->agent);
  std::erase_if(guard->status.clients, [&](const AgentClient& c) { return c.session == id; });
}

ordered_json AgentServerHandler::list_tools() { return tools_list_result(list_agent_tools(*context_->agent)); }

boost::asio::awaitable<std::expected<ordered_json, RpcError>> AgentServerHandler::call_tool(std::string name,
                                                                                           json arguments) {
  const ServerContext& context = *context_;
  McpState& agent = *context.agent;
  if (!agent_tool_listed(agent, name)) {
    co_return std::unexpected(RpcError{kInvalidParams, "unknown tool: " + name});
  }
  // A refusal: what is recorded, and the text the agent gets.
  std::optional<std::tuple<ToolClass, AuditDecision, std::string>> refusal;
  const auto tool_class = classify_tool_call(name, arguments);
  if (!tool_class) {
    refusal.emplace(ToolClass::read, AuditDecision::refused, mcp_error_text(tool_class.error()));
  } else if (auto gate = mode_gate(agent, name, *tool_class)) {
    refusal.emplace(*tool_class, AuditDecision::refused, std::move(*gate));
  } else if (*tool_class != ToolClass::read) {
    const auto outcome =
        co_await await_confirmation(agent, context.app, name, *tool_class, arguments, context.confirmation_timeout);
    if (outcome != ConfirmationOutcome::Approved) {
      refusal.emplace(*tool_class, decision_of(outcome), confirmation_refusal_text(outcome, name));
    }
  }
  if (refusal) {
    co_await record(context, name, std::get<0>(*refusal), std::get<1>(*refusal), arguments, 0);
    co_return std::unexpected(RpcError{kInvalidRequest, std::move(std::get<2>(*refusal))});
  }

  // The clock starts after any confirmation: the person's time is not the tool's.
  const auto started = std::chrono::steady_clock::now();
  auto result = co_await call_tool_body(context, name, arguments);
  const auto duration = whole_milliseconds(std::chrono::steady_clock::now() - started);
  co_await record(context, name, *tool_class,
                  *tool_class == ToolClass::read ? AuditDecision::auto_approved : AuditDecision::approved, arguments,
                  duration);
  if (!result) co_return std::unexpected(RpcError{kInvalidRequest, mcp_error_text(result.error())});

  ordered_json content = {{"type", "text"}, {"text", result->dump(-1, ' ', false, json::error_handler_t::replace)}};
  ordered_json answer = ordered_json::object();
  answer["content"] = ordered_json::array({std::move(content)});
  answer["isError"] = false;
  co_return answer;
}

}  // namespace velquin::mcp
