// The agent access state: one record behind one mutex, its visible part AgentStatus (what every agent
// command answers and both views poll), and the status snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/state.hpp"  // the application state (this folder has its own state.hpp)
#include "common/endpoint.hpp"  // endpoint_file_path

namespace velquin {

enum class AccessMode : std::uint8_t { read_only, read_write };
enum class ToolClass : std::uint8_t { read, write_reversible, always_confirm };
enum class AuditDecision : std::uint8_t { auto_approved, refused, approved, denied, timed_out };
enum class ProbeVerdict : std::uint8_t { ok, changed, gone, forbidden, unreachable, skipped };

std::string_view access_mode_name(AccessMode mode);
std::string_view tool_class_name(ToolClass cls);
std::string_view audit_decision_name(AuditDecision decision);
std::string_view probe_verdict_name(ProbeVerdict verdict);

struct AgentClient {
  std::string name;
  std::string session;
  std::uint64_t since_ms = 0;
  bool operator==(const AgentClient&) const = default;
};

struct RecentCall {
  std::string ts;  // YYYY-MM-DDTHH:MM:SSZ, the same text as the call's audit line
  std::string tool;
  AuditDecision decision = AuditDecision::auto_approved;
  std::uint64_t duration_ms = 0;
  bool operator==(const RecentCall&) const = default;
};

struct ProbeResult {
  std::string path;
  std::string capability;
  ProbeVerdict verdict = ProbeVerdict::ok;
  bool confirmed = false;
  bool operator==(const ProbeResult&) const = default;
};

struct PreflightSummary {
  std::vector<ProbeResult> results;
  std::vector<std::string> degraded;
  bool core_failed = false;
  bool inconclusive = false;
  bool operator==(const PreflightSummary&) const = default;

  // No results, nothing degraded, core not failed, inconclusive.
  static PreflightSummary inconclusive_summary() { return {{}, {}, false, true}; }
};

struct PendingConfirmation {
  std::uint64_t id = 0;
  std::string tool;
  ToolClass tool_class = ToolClass::read;  // written as "class"
  nlohmann::json args;                      // the call's arguments after redaction
  std::optional<std::string> client;
  std::uint64_t expires_at_ms = 0;
  bool operator==(const PendingConfirmation&) const = default;
};

struct AgentIdentity {
  std::optional<std::string> user_email;
  std::optional<std::uint64_t> user_expires_ms;
  std::optional<std::string> lab_key_hint;
  std::optional<std::string> lab_code;
  bool operator==(const AgentIdentity&) const = default;
};

struct AgentStatus {
  bool enabled = false;
  std::optional<std::string> address;
  std::optional<std::string> endpoint_path;
  std::optional<std::string> shim_path;
  std::optional<std::uint64_t> on_since_ms;
  std::vector<AgentClient> clients;
  std::uint32_t calls_today = 0;
  std::vector<RecentCall> recent;  // newest first, at most max_recent_calls
  bool call_in_flight = false;
  bool needs_attention = false;
  AccessMode mode = AccessMode::read_only;
  bool ever_enabled = false;
  bool sign_in_expired = false;
  AgentIdentity identity;
  std::optional<PreflightSummary> preflight;
  std::optional<PendingConfirmation> pending;
  bool operator==(const AgentStatus&) const = default;
};

inline constexpr std::size_t max_recent_calls = 20;

// JSON forms: objects with exactly the record's keys in declared order; absent values are null.
void to_json(nlohmann::ordered_json& json, const AgentClient& value);
void to_json(nlohmann::ordered_json& json, const RecentCall& value);
void to_json(nlohmann::ordered_json& json, const ProbeResult& value);
void to_json(nlohmann::ordered_json& json, const PreflightSummary& value);
void to_json(nlohmann::ordered_json& json, const PendingConfirmation& value);
void to_json(nlohmann::ordered_json& json, const AgentIdentity& value);
void to_json(nlohmann::ordered_json& json, const AgentStatus& value);
nlohmann::ordered_json agent_status_json(const AgentStatus& status);

// The sending end of the one-shot channel that carries the user's answer (denied or not) to the call
// that waits for the pending confirmation. Destroying it without sending closes the channel.
class DecisionSender {
 public:
  virtual ~DecisionSender() = default;
  virtual void send(bool denied) = 0;
};

// The running server: its address and its one-shot shutdown. Firing it, or destroying the handle,
// tells the server to stop; either happens at most once.
class ServerHandle {
 public:
  ServerHandle(std::string address, std::function<void()> shutdown)
      : address_(std::move(address)), shutdown_(std::move(shutdown)) {}
  ServerHandle(const ServerHandle&) = delete;
  ServerHandle& operator=(const ServerHandle&) = delete;
  ServerHandle(ServerHandle&& other) noexcept
      : address_(std::move(other.address_)), shutdown_(std::exchange(other.shutdown_, nullptr)) {}
  ServerHandle& operator=(ServerHandle&& other) noexcept {
    if (this != &other) {
      fire();
      address_ = std::move(other.address_);
      shutdown_ = std::exchange(other.shutdown_, nullptr);
    }
    return *this;
  }
  ~ServerHandle() { fire(); }

  const std::string& address() const { return address_; }
  void fire() {
    if (auto shutdown = std::exchange(shutdown_, nullptr)) shutdown();
  }

 private:
  std::string address_;
  std::function<void()> shutdown_;
};

// The claims of the signed-in session; the token text itself is never kept.
struct SessionClaims {
  std::string sub;
  std::uint64_t expires_at_ms = 0;
  std::uint64_t issued_at_ms = 0;
  bool operator==(const SessionClaims&) const = default;
};

struct McpStateRecord {
  AgentStatus status;
  std::unique_ptr<DecisionSender> pending_sender;
  std::string calls_day;  // YYYY-MM-DD that status.calls_today counts
  std::optional<ServerHandle> server_handle;
  std::optional<SessionClaims> session_claims;
};

class McpState : public RecoveringMutex<McpStateRecord> {};
using McpStateHandle = std::shared_ptr<McpState>;
using McpStateGuard = McpState::Guard;

inline constexpr std::string_view agent_state_recovery_line = "agent state mutex was poisoned; recovering";

McpStateHandle new_mcp_state();

// Every site that takes the agent lock goes through here, so the recovery line is the same.
McpStateGuard lock_agent_state(McpState& state);

// A deep copy of the status; the caller holds the agent lock.
AgentStatus agent_status_clone(const McpStateRecord& record);

// Copies the status under the agent lock, releases it, then reads the key hint under the application
// lock: the two locks are never held together. `app_data_dir` gives `endpoint_path`; `bridge` is
// the bridge path the caller found (normally `bridge_path()`).
AgentStatus agent_status_snapshot(McpState& mcp, AppState& app,
                                  const std::optional<std::filesystem::path>& app_data_dir,
                                  std::optional<std::string> bridge);

// The bridge beside the running executable: "velquin-mcp", then
// "velquin-mcp-x86_64-unknown-linux-gnu"; absent when neither exists (links followed).
std::optional<std::string> bridge_path();
std::optional<std::string> bridge_path_in(const std::filesystem::path& folder);

// The UTC time text YYYY-MM-DDTHH:MM:SSZ of an instant; its first 10 characters are the day.
std::string utc_time_text(std::chrono::system_clock::time_point instant);

// Counts one recorded call under the agent lock: `ts` is the time text of its audit line. A new UTC
// day restarts calls_today at 1, otherwise it grows (saturating); the call goes to the front of
// `recent`, which keeps the newest max_recent_calls.
void count_tool_call(McpState& state, std::string ts, std::string tool, AuditDecision decision,
                     std::uint64_t duration_ms);

}  // namespace velquin
