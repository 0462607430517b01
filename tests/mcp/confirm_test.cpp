/*
 * Checks the confirmation a person gives before a tool call may go on. There is one slot for it in
 * the shared state: register_confirmation fills it, and an answer, a withdrawal or a time-out
 * empties it again. await_confirmation does the registering and the waiting in one coroutine and
 * reports how it ended. Agent access must be on, or nothing is registered.
 */
#include "mcp/records/confirm.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "run_sync.hpp"

namespace velquin::mcp {
namespace {

using nlohmann::json;
using testing::run_sync;

// Confirmations are asked for only while agent access is switched on.
McpStateHandle switched_on_state() {
  auto state = new_mcp_state();
  lock_agent_state(*state)->status.enabled = true;
  return state;
}

TEST(Confirmation, OnePendingForTheProgramWithIdsThatOnlyGrow) {
  auto state = switched_on_state();
  // The last argument is the current time in milliseconds; the 60 s allowed for an answer make
  // 1000 + 60000 = 61000 the expiry checked below. The arguments are stored redacted: job_id is
  // kept and the note is only described.
  auto first = register_confirmation(*state, "tessara_cancel_job", ToolClass::write_reversible,
                                     json{{"job_id", "7"}, {"note", "abc"}}, std::nullopt, 1000);
  ASSERT_TRUE(first);
  {
    auto guard = lock_agent_state(*state);
    ASSERT_TRUE(guard->status.pending);
    EXPECT_EQ(guard->status.pending->id, first->id);
    EXPECT_EQ(guard->status.pending->args.dump(), R"({"job_id":"7","note":"<redacted: 3 chars>"})");
    EXPECT_EQ(guard->status.pending->expires_at_ms, 61000u);
    EXPECT_EQ(guard->status.pending->client, std::nullopt);
    EXPECT_TRUE(guard->status.needs_attention);
  }
  EXPECT_FALSE(register_confirmation(*state, "t", ToolClass::always_confirm, nullptr, std::nullopt, 0));
  EXPECT_FALSE(answer_confirmation(*state, first->id + 1, false));  // the busy attempt took that id
  EXPECT_TRUE(lock_agent_state(*state)->status.pending.has_value());
  // The last argument means deny, so false approves. The answer empties the slot, which is why a
  // second one for the same id is turned down.
  EXPECT_TRUE(answer_confirmation(*state, first->id, false));
  EXPECT_FALSE(answer_confirmation(*state, first->id, true));
  EXPECT_FALSE(lock_agent_state(*state)->status.needs_attention);

  auto second = register_confirmation(*state, "t", ToolClass::always_confirm, nullptr, std::nullopt, 0);
  ASSERT_TRUE(second);
  // The refused attempt used up an id as well: if the first is 1, the busy one took 2 and this one
  // gets 3. An answer meant for an old confirmation can thus never hit a newer one.
  EXPECT_EQ(second->id, first->id + 2);
  EXPECT_EQ(lock_agent_state(*state)->status.pending->args, json("<redacted: arguments were not an object>"));
  withdraw_confirmation(*state);
  EXPECT_FALSE(lock_agent_state(*state)->status.pending.has_value());
  EXPECT_FALSE(lock_agent_state(*state)->status.needs_attention);
}

TEST(Confirmation, WaitEndsWithTheAnswerWithdrawalOrTimeOut) {
  auto state = switched_on_state();
  auto wait = [&](std::function<void()> meanwhile, std::chrono::milliseconds timeout) {
    // The coroutine reaches its captures through the lambda object, which lives until run_sync
    // returns, the end of the full expression.
    return run_sync([&]() -> boost::asio::awaitable<ConfirmationOutcome> {
      // The answer comes while the call waits: from the same loop, just after registration.
      auto executor = co_await boost::asio::this_coro::executor;
      // post never runs the handler inline, so it must come before the wait: the handler then runs
      // once the coroutine suspends with its confirmation registered. Posted after the co_await,
      // it would come too late to answer.
      boost::asio::post(executor, meanwhile);
      co_return co_await await_confirmation(*state, std::nullopt, "t", ToolClass::always_confirm, nullptr, timeout);
    }());
  };
  // Copies the id and gives up the lock on return, before the answer or withdrawal takes its turn.
  auto pending_id = [&] { return lock_agent_state(*state)->status.pending->id; };
  const auto long_wait = std::chrono::milliseconds(60'000);
  EXPECT_EQ(wait([&] { answer_confirmation(*state, pending_id(), false); }, long_wait), ConfirmationOutcome::Approved);
  EXPECT_EQ(wait([&] { answer_confirmation(*state, pending_id(), true); }, long_wait), ConfirmationOutcome::Denied);
  EXPECT_EQ(wait([&] { withdraw_confirmation(*state); }, long_wait), ConfirmationOutcome::Denied);
  EXPECT_EQ(wait([] {}, std::chrono::milliseconds(1)), ConfirmationOutcome::TimedOut);
  EXPECT_FALSE(lock_agent_state(*state)->status.pending.has_value());
  EXPECT_FALSE(lock_agent_state(*state)->status.needs_attention);

  // Fills the slot by hand, so the call below finds it taken and ends as Busy in spite of its long
  // time-out.
  register_confirmation(*state, "other", ToolClass::always_confirm, nullptr, std::nullopt, 0);
  EXPECT_EQ(wait([] {}, long_wait), ConfirmationOutcome::Busy);
}

// Switching off withdraws the pending confirmation before the server stops; a call that reaches
// its confirmation after that is refused at once instead of waiting its 60 s for nobody.
TEST(Confirmation, NoneIsRegisteredWhileAgentAccessIsOff) {
  auto state = new_mcp_state();
  const auto refused = register_confirmation(*state, "t", ToolClass::always_confirm, nullptr, std::nullopt, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), NotRegistered::switched_off);
  EXPECT_FALSE(lock_agent_state(*state)->status.pending.has_value());
  EXPECT_FALSE(lock_agent_state(*state)->status.needs_attention);

  const auto started = std::chrono::steady_clock::now();
  const auto outcome = run_sync(
      await_confirmation(*state, std::nullopt, "t", ToolClass::always_confirm, nullptr, std::chrono::seconds(60)));
  EXPECT_EQ(outcome, ConfirmationOutcome::Denied);
  // Denied alone would not show that the call returned at once; 5 s leaves room for a slow machine
  // and is still far from the 60 s wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(lock_agent_state(*state)->status.pending.has_value());

  // Switched on again, confirmations are asked for as before.
  lock_agent_state(*state)->status.enabled = true;
  EXPECT_TRUE(register_confirmation(*state, "t", ToolClass::always_confirm, nullptr, std::nullopt, 0));
}

// The function gets just the outcome and the tool name, so the 60 seconds in the text do not
// follow the time-out given to await_confirmation.
TEST(Confirmation, RefusalTexts) {
  EXPECT_EQ(confirmation_refusal_text(ConfirmationOutcome::Busy, "t"),
            "t was refused: another call is already waiting to be confirmed. Answer that one first, then try again.");
  EXPECT_EQ(confirmation_refusal_text(ConfirmationOutcome::Denied, "t"), "t was refused in Velquin Tessara Uploader.");
  EXPECT_EQ(confirmation_refusal_text(ConfirmationOutcome::TimedOut, "t"),
            "t was not confirmed within 60 seconds and was refused. Nobody answered the confirmation in Velquin "
            "Tessara Uploader.");
}

}  // namespace
}  // namespace velquin::mcp
