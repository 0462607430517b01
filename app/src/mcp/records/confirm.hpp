// The person's confirmation of a call that is not a read, in read-and-write mode: one pending
// confirmation for the whole program, answered from the agent window or withdrawn, refused by
// itself after 60 seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "mcp/state/state.hpp"

namespace velquin::mcp {

enum class ConfirmationOutcome { Approved, Denied, TimedOut, Busy };

inline constexpr std::chrono::seconds kConfirmationTimeout{60};

// The system clock in milliseconds since 1970; 0 for a clock set before.
std::uint64_t now_ms();

// Why a confirmation was not registered: another one is pending, or agent access is switched off,
// and then nobody would be there to answer it.
enum class NotRegistered { busy, switched_off };

// A registered confirmation: its id and the end on which the answer (denied or not) arrives.
struct Registration {
  std::uint64_t id = 0;
  fw::OneShotReceiver<bool> answer;
};

// Stores the pending confirmation (arguments redacted, expiring 60 s after `now`) and sets
// needs_attention; busy while another is pending, refused while agent access is off. Every attempt
// takes an id, also a refused one.
std::expected<Registration, NotRegistered> register_confirmation(McpState& state, std::string_view tool,
                                                                    ToolClass tool_class,
                                                                    const nlohmann::json& arguments,
                                                                    std::optional<std::string> client,
                                                                    std::uint64_t now);

// Delivers the answer when `id` is the pending one; false (and nothing changes) otherwise.
bool answer_confirmation(McpState& state, std::uint64_t id, bool denied);

// Removes whatever is pending: a call still waiting sees its channel closed.
void withdraw_confirmation(McpState& state);

// Brings the agent window to the person's attention, when there is one.
void raise_agent_window(const std::optional<fw::App>& app);

// Registers, raises the window and waits at most `timeout` on the monotonic clock. A call that
// arrives while agent access is off is Denied at once, as a withdrawn one would have been.
boost::asio::awaitable<ConfirmationOutcome> await_confirmation(
    McpState& state, const std::optional<fw::App>& app, std::string_view tool, ToolClass tool_class,
    const nlohmann::json& arguments, std::chrono::steady_clock::duration timeout = kConfirmationTimeout);

// What the agent is told for a call that did not run: Busy, Denied or TimedOut.
std::string confirmation_refusal_text(ConfirmationOutcome outcome, std::string_view tool);

}  // namespace velquin::mcp
