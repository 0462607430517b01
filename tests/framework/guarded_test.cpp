// Signal handlers of the framework end an exception at their top: the emission goes on as without
// the handler, and one line names the signal, never what the exception said.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <gio/gio.h>

#include "framework/detail/guarded.hpp"

namespace {

using fw::detail::guard;
using fw::detail::guarded;

int calls = 0;

void throwing_activate(GSimpleAction*, GVariant*, gpointer) {
  ++calls;
  // The text holds a path, so the exact comparison of stderr below fails if any part of an
  // exception's message reaches the log.
  throw std::runtime_error("the payload /home/someone/secret.txt");
}

// The user data serves as a flag: GINT_TO_POINTER(false) is a null pointer and returns TRUE, while
// true gives a non-null pointer and throws.
gboolean incoming(GSocketService*, GSocketConnection*, GObject*, gpointer throws) {
  ++calls;
  if (throws) throw std::runtime_error("the payload /home/someone/secret.txt");
  return TRUE;
}

TEST(Guarded, ASignalHandlerEndsTheExceptionAndNamesOnlyTheSignal) {
  GSimpleAction* action = g_simple_action_new("act", nullptr);
  g_signal_connect(action, "activate", G_CALLBACK(guarded<throwing_activate>), nullptr);
  calls = 0;
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(g_action_activate(G_ACTION(action), nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "the handler of activate failed with an exception\n");
  EXPECT_EQ(calls, 1);
  g_object_unref(action);
}

TEST(Guarded, AHandlerThatThrowsAnswersFalseAndOneThatDoesNotKeepsItsAnswer) {
  struct Case {
    bool throws;
    gboolean answer;
    std::string err;
  };
  for (const Case& c : {Case{false, TRUE, ""}, Case{true, FALSE, "the handler of incoming failed with an exception\n"}}) {
    SCOPED_TRACE(c.throws);
    GSocketService* service = g_socket_service_new();
    g_signal_connect(service, "incoming", G_CALLBACK(guarded<incoming>), GINT_TO_POINTER(c.throws));
    // 7 is neither TRUE (1) nor FALSE (0), so an emission that leaves the answer unwritten fails
    // in both cases.
    gboolean answer = 7;
    testing::internal::CaptureStderr();
    g_signal_emit_by_name(service, "incoming", nullptr, nullptr, &answer);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(answer, c.answer);
    g_object_unref(service);
  }
}

TEST(Guarded, OtherWorkGivesItsFallbackAfterAnException) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(guard("an idle check", 5, []() -> int { throw std::logic_error("secret"); }), 5);
  // The result 6 differs from the fallback 5, which shows that a call without an exception keeps
  // its own value.
  EXPECT_EQ(guard("an idle check", 5, [] { return 6; }), 6);
  // An int is not a std::exception, so the guard has to catch exceptions of other types too; work
  // without a result needs no fallback.
  guard("a timer", [] { throw 42; });
  // One capture spans the three calls, and two lines are expected: the call that returned 6 must
  // print nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "the handler of an idle check failed with an exception\nthe handler of a timer failed with an exception\n");
}

}  // namespace
