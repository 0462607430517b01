/*
 * Parks a tool call until a person approves or denies it, and treats a missing answer as a
 * refusal. The waiting side registers an entry in the shared agent state, raises the window and
 * suspends on a one-shot channel; the answering side takes the sender out of that state and sends
 * the decision through it. The visible entry, the attention flag and the sender are set and
 * cleared together under the agent state's lock, which keeps the program to one pending
 * confirmation.
 */
#include "mcp/records/confirm.hpp"

#include <atomic>

#include "mcp/records/audit.hpp"

namespace velquin::mcp {
namespace {

// Starts at 1, so the 0 that a default Registration carries is not handed out. Ids are not reused,
// which is how a late answer or time-out is told apart from the current call.
std::atomic<std::uint64_t> next_confirmation_id{1};

// Adapts the framework's one-shot channel to the interface the agent state holds. Destroying it
// without a send closes the channel, and the waiter then gets WaitError::Closed.
class OneShotDecision : public DecisionSender {
 public:
  explicit OneShotDecision(fw::OneShotSender<bool> sender) : sender_(std::move(sender)) {}
  void send(bool denied) override { sender_.send(denied); }

 private:
  fw::OneShotSender<bool> sender_;
};

// Withdraws the confirmation only while it is still the one with `id`: a time-out must never take
// away a later call's confirmation.
void withdraw_own(McpState& state, std::uint64_t id) {
  // Declared before the guard, so it is destroyed after the lock is released: closing the channel
  // then happens outside the lock.
  std::unique_ptr<DecisionSender> dropped;
  auto guard = lock_agent_state(state);
  // If call 7 times out just after it was answered and call 8 has registered, 8 is not 7 and
  // nothing changes.
  if (guard->status.pending && guard->status.pending->id == id) {
    dropped = std::move(guard->pending_sender);
    guard->status.pending.reset();
    guard->status.needs_attention = false;
  }
}

}  // namespace

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to unsigned would become an enormous time.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::expected<Registration, NotRegistered> register_confirmation(McpState& state, std::string_view tool,
                                                                 ToolClass tool_class, const nlohmann::json& arguments,
                                                                 std::optional<std::string> client, std::uint64_t now) {
  auto [sender, receiver] = fw::one_shot<bool>();
  const std::uint64_t id = next_confirmation_id.fetch_add(1);
  auto guard = lock_agent_state(state);
  // Switching off withdraws what is pending, but a call already past the mode gate may still get
  // here before the server has stopped: it must not wait on a window that nobody will answer.
  if (!guard->status.enabled) return std::unexpected(NotRegistered::switched_off);
  // The sender marks the slot as taken; it stays set until an answer, a withdrawal or the owner's
  // time-out moves it out.
  if (guard->pending_sender) return std::unexpected(NotRegistered::busy);
  PendingConfirmation pending;
  pending.id = id;
  pending.tool = std::string(tool);
  pending.tool_class = tool_class;
  pending.args = redact_arguments(arguments);
  pending.client = std::move(client);
  // With `now` at 1,000,000 this gives 1,060,000. It does not end the wait, which
  // await_confirmation times separately on the steady clock.
  pending.expires_at_ms =
      now + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(kConfirmationTimeout).count());
  guard->status.pending = std::move(pending);
  guard->status.needs_attention = true;
  guard->pending_sender = std::make_unique<OneShotDecision>(std::move(sender));
  return Registration{id, std::move(receiver)};
}

bool answer_confirmation(McpState& state, std::uint64_t id, bool denied) {
  auto guard = lock_agent_state(state);
  // A second answer to the same id, or one for a call that has timed out, fails here because the
  // slot is empty or holds another id.
  if (!guard->pending_sender || !guard->status.pending || guard->status.pending->id != id) return false;
  auto sender = std::move(guard->pending_sender);
  guard->status.pending.reset();
  guard->status.needs_attention = false;
  // The entry is cleared before the send, under the same lock, so a time-out cannot slip in
  // between and the resumed call finds the slot free.
  sender->send(denied);
  return true;
}

void withdraw_confirmation(McpState& state) {
  // Outlives the guard, as in withdraw_own, but here no id is compared: the current confirmation
  // goes, whichever call it belongs to.
  std::unique_ptr<DecisionSender> dropped;
  auto guard = lock_agent_state(state);
  dropped = std::move(guard->pending_sender);
  guard->status.pending.reset();
  guard->status.needs_attention = false;
}

void raise_agent_window(const std::optional<fw::App>& app) {
  if (!app) return;
  // Window requests wait for the main thread: they go to the blocking pool, not a runtime worker.
  app->runtime().spawn_blocking(
      [app = *app] {
        auto window = app.get_window("agent");
        // Without a window the confirmation stays pending until it is answered, withdrawn or timed
        // out.
        if (!window) return;
        (void)window->unminimize();
        (void)window->set_focus();
        (void)window->request_attention();
      },
      "raise the agent window");
}

// The reference parameters are not copied into the coroutine, and `state` is used again after the
// wait, so it must outlive the whole call.
boost::asio::awaitable<ConfirmationOutcome> await_confirmation(McpState& state, const std::optional<fw::App>& app,
                                                               std::string_view tool, ToolClass tool_class,
                                                               const nlohmann::json& arguments,
                                                               std::chrono::steady_clock::duration timeout) {
  std::optional<std::string> client;
  {
    // Locked in a block of its own, because register_confirmation takes the same lock again.
    auto guard = lock_agent_state(state);
    if (!guard->status.clients.empty()) client = guard->status.clients.front().name;
  }
  auto registered = register_confirmation(state, tool, tool_class, arguments, std::move(client), now_ms());
  if (!registered) {
    co_return registered.error() == NotRegistered::busy ? ConfirmationOutcome::Busy : ConfirmationOutcome::Denied;
  }
  raise_agent_window(app);
  const auto answer = co_await registered->answer.wait(timeout);
  // The channel carries "denied", so true means refused and false means approved.
  if (answer) co_return *answer ? ConfirmationOutcome::Denied : ConfirmationOutcome::Approved;
  if (answer.error() == fw::WaitError::Closed) co_return ConfirmationOutcome::Denied;
  // Without this the abandoned entry would keep the slot, and later calls would be told Busy.
  withdraw_own(state, registered->id);
  co_return ConfirmationOutcome::TimedOut;
}

std::string confirmation_refusal_text(ConfirmationOutcome outcome, std::string_view tool) {
  const std::string name(tool);
  switch (outcome) {
    case ConfirmationOutcome::Busy:
      return name +
             " was refused: another call is already waiting to be confirmed. Answer that one first, then try again.";
    case ConfirmationOutcome::Denied:
      return name + " was refused in Velquin Tessara Uploader.";
    case ConfirmationOutcome::TimedOut:
      return name + " was not confirmed within " +
             std::to_string(kConfirmationTimeout.count()) +
             " seconds and was refused. Nobody answered the confirmation in Velquin Tessara Uploader.";
    case ConfirmationOutcome::Approved:
      break;
  }
  return {};
}

}  // namespace velquin::mcp
