/*
 * Builds the views that other code gets of the agent access record and keeps its call log current.
 * The enum name functions feed the to_json overloads, which nest through one another until
 * agent_status_json yields one object for the whole status. Readers take a copy of the status and
 * serialise or complete that copy, so the shared record is not changed by a snapshot.
 * count_tool_call writes to the record and updates the day counter and the recent list under a
 * single lock.
 */
#include "mcp/state/state.hpp"

#include <array>
#include <ctime>
#include <limits>
#include <system_error>

#include "records/json_members.hpp"
#include "platform/folders.hpp"

namespace velquin {

// Anything but read_write is named read_only, so an out-of-range value reports the narrower
// access.
std::string_view access_mode_name(AccessMode mode) {
  return mode == AccessMode::read_write ? "read_write" : "read_only";
}

// Without a default label, compilers that check enum switches can point out an enumerator that has
// no case. The last return answers for a value that no case names.
std::string_view tool_class_name(ToolClass cls) {
  switch (cls) {
    case ToolClass::read: return "read";
    case ToolClass::write_reversible: return "write_reversible";
    case ToolClass::always_confirm: return "always_confirm";
  }
  return "read";
}

// A value that no case names is reported as refused, not as an approval.
std::string_view audit_decision_name(AuditDecision decision) {
  switch (decision) {
    case AuditDecision::auto_approved: return "auto_approved";
    case AuditDecision::refused: return "refused";
    case AuditDecision::approved: return "approved";
    case AuditDecision::denied: return "denied";
    case AuditDecision::timed_out: return "timed_out";
  }
  return "refused";
}

// The fallback is unreachable, so an unnamed value does not pass for ok.
std::string_view probe_verdict_name(ProbeVerdict verdict) {
  switch (verdict) {
    case ProbeVerdict::ok: return "ok";
    case ProbeVerdict::changed: return "changed";
    case ProbeVerdict::gone: return "gone";
    case ProbeVerdict::forbidden: return "forbidden";
    case ProbeVerdict::unreachable: return "unreachable";
    case ProbeVerdict::skipped: return "skipped";
  }
  return "unreachable";
}

// The JSON library finds this overload by argument type, which is how the clients vector in
// AgentStatus is written without a direct call. Assigning object() first discards whatever json
// held, and ordered_json then keeps the keys in the order of the assignments, so reordering the
// lines reorders the output.
void to_json(nlohmann::ordered_json& json, const AgentClient& value) {
  json = nlohmann::ordered_json::object();
  json["name"] = value.name;
  json["session"] = value.session;
  json["since_ms"] = value.since_ms;
}

void to_json(nlohmann::ordered_json& json, const RecentCall& value) {
  json = nlohmann::ordered_json::object();
  json["ts"] = value.ts;
  json["tool"] = value.tool;
  json["decision"] = audit_decision_name(value.decision);
  json["duration_ms"] = value.duration_ms;
}

void to_json(nlohmann::ordered_json& json, const ProbeResult& value) {
  json = nlohmann::ordered_json::object();
  json["path"] = value.path;
  json["capability"] = value.capability;
  json["verdict"] = probe_verdict_name(value.verdict);
  json["confirmed"] = value.confirmed;
}

void to_json(nlohmann::ordered_json& json, const PreflightSummary& value) {
  json = nlohmann::ordered_json::object();
  json["results"] = value.results;
  json["degraded"] = value.degraded;
  json["core_failed"] = value.core_failed;
  json["inconclusive"] = value.inconclusive;
}

void to_json(nlohmann::ordered_json& json, const PendingConfirmation& value) {
  json = nlohmann::ordered_json::object();
  json["id"] = value.id;
  json["tool"] = value.tool;
  json["class"] = tool_class_name(value.tool_class);
  // args is a plain nlohmann::json, which sorts object keys, so its members come out
  // alphabetically while the keys around it keep assignment order.
  json["args"] = nlohmann::ordered_json(value.args);
  json["client"] = value.client;
  json["expires_at_ms"] = value.expires_at_ms;
}

void to_json(nlohmann::ordered_json& json, const AgentIdentity& value) {
  json = nlohmann::ordered_json::object();
  json["user_email"] = value.user_email;
  json["user_expires_ms"] = value.user_expires_ms;
  json["lab_key_hint"] = value.lab_key_hint;
  json["lab_code"] = value.lab_code;
}

void to_json(nlohmann::ordered_json& json, const AgentStatus& value) {
  json = nlohmann::ordered_json::object();
  json["enabled"] = value.enabled;
  json["address"] = value.address;
  json["endpoint_path"] = value.endpoint_path;
  json["shim_path"] = value.shim_path;
  json["on_since_ms"] = value.on_since_ms;
  json["clients"] = value.clients;
  json["calls_today"] = value.calls_today;
  json["recent"] = value.recent;
  json["call_in_flight"] = value.call_in_flight;
  json["needs_attention"] = value.needs_attention;
  json["mode"] = access_mode_name(value.mode);
  json["ever_enabled"] = value.ever_enabled;
  json["sign_in_expired"] = value.sign_in_expired;
  json["identity"] = value.identity;
  json["preflight"] = value.preflight;
  json["pending"] = value.pending;
}

// The return converts implicitly through the AgentStatus overload of to_json.
nlohmann::ordered_json agent_status_json(const AgentStatus& status) { return status; }

McpStateHandle new_mcp_state() { return std::make_shared<McpState>(); }

McpStateGuard lock_agent_state(McpState& state) { return state.lock(agent_state_recovery_line); }

AgentStatus agent_status_clone(const McpStateRecord& record) { return record.status; }

AgentStatus agent_status_snapshot(McpState& mcp, AppState& app,
                                  const std::optional<std::filesystem::path>& app_data_dir,
                                  std::optional<std::string> bridge) {
  // The lambda bounds the life of the guard: the agent lock is released as soon as the copy
  // exists. Merging this scope with the next would nest the two locks and could deadlock with code
  // that takes them in the other order.
  AgentStatus status = [&] {
    auto guard = lock_agent_state(mcp);
    return agent_status_clone(*guard);
  }();
  std::optional<std::string> hint;
  {
    auto guard = lock_app_state(app);
    // Only the masked form of the key leaves this scope. With no key stored, hint stays empty and
    // the assignment below clears any hint the copied status carried.
    if (guard->api_key) hint = mask_api_key(*guard->api_key);
  }
  status.identity.lab_key_hint = std::move(hint);
  status.endpoint_path =
      app_data_dir ? std::optional(endpoint_file_path(*app_data_dir).string()) : std::nullopt;
  status.shim_path = std::move(bridge);
  return status;
}

std::optional<std::string> bridge_path_in(const std::filesystem::path& folder) {
  for (const char* name : {"velquin-mcp", "velquin-mcp-x86_64-unknown-linux-gnu"}) {
    std::error_code ec;
    auto candidate = folder / name;
    // The error_code overload returns false instead of throwing, so a candidate that cannot be
    // examined is passed over and the next name is tried.
    if (std::filesystem::exists(candidate, ec)) return candidate.string();
  }
  return std::nullopt;
}

std::optional<std::string> bridge_path() {
  auto folder = platform::current_executable_dir();
  if (!folder) return std::nullopt;
  return bridge_path_in(*folder);
}

std::string utc_time_text(std::chrono::system_clock::time_point instant) {
  // Floor rounds towards the past on both sides of the epoch: half a second before it becomes
  // second -1, not 0.
  std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(instant));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  std::array<char, 32> text{};
  std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text.data(), length);
}

void count_tool_call(McpState& state, std::string ts, std::string tool, AuditDecision decision,
                     std::uint64_t duration_ms) {
  // Must be cut out before ts is moved into the list entry below.
  std::string day = ts.substr(0, 10);
  auto guard = lock_agent_state(state);
  auto& status = guard->status;
  // Any different day restarts the count, even an earlier one after the clock is set back. A new
  // record has an empty calls_day, so its first call also lands here.
  if (guard->calls_day != day) {
    guard->calls_day = std::move(day);
    status.calls_today = 1;
  } else if (status.calls_today < std::numeric_limits<std::uint32_t>::max()) {
    ++status.calls_today;
  }
  status.recent.insert(status.recent.begin(),
                       RecentCall{std::move(ts), std::move(tool), decision, duration_ms});
  // With 20 entries stored, the insert makes 21 and this drops the last one, the oldest.
  if (status.recent.size() > max_recent_calls) status.recent.resize(max_recent_calls);
}

}  // namespace velquin
