/*
 * Sends command calls through a real dispatcher and compares what the caller gets back: a resolved
 * value, a rejection, or no handling at all. Tests fill a CommandTable with small bodies or take
 * the one from register_all_commands, move it into a Dispatcher, and then call through Harness,
 * which owns the event loop and both state handles. Bodies handed to the runner only queue on that
 * loop, so their answers exist once the loop has run and not when dispatch returns.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "commands/dispatcher.hpp"
#include "framework/app.hpp"

namespace {

using velquin::BlockingBody;
using velquin::CommandInput;
using velquin::CommandResult;
using velquin::CommandTable;
using velquin::TaskBody;

// What the responder was given: value is the result when resolved is true and the error when it is
// false.
struct Answer {
  bool resolved = false;
  fw::Json value;
};

// Runs asynchronous commands on the test's own loop; blocking bodies run when the loop runs.
struct Harness {
  boost::asio::io_context loop;
  velquin::AppStateHandle state = velquin::new_app_state();
  velquin::McpStateHandle agent = velquin::new_mcp_state();

  // Both callables capture this, so a runner must not outlive its Harness. Called from outside the
  // loop, they only queue work, which then runs on the test's thread inside loop.run().
  velquin::CommandRunner runner() {
    return {[this](std::function<void()> fn) { boost::asio::post(loop, std::move(fn)); },
            [this](boost::asio::awaitable<void> task) {
              boost::asio::co_spawn(loop, std::move(task), boost::asio::detached);
            }};
  }

  // Dispatches one call; nullopt when the dispatcher did not handle it.
  std::optional<Answer> call(const velquin::Dispatcher& dispatcher, std::string name, std::string args) {
    // The callback shares ownership of the slot, so the slot lives as long as any copy of the
    // callback. An empty optional means that no answer has come yet.
    auto answer = std::make_shared<std::optional<Answer>>();
    fw::CommandCall call{std::move(name), fw::Json::parse(args), {},
                         fw::Responder([answer](bool ok, fw::Json value) { *answer = Answer{ok, std::move(value)}; })};
    // The application is null here, so a body reached through this helper cannot rely on in.app.
    if (!dispatcher.dispatch(nullptr, state, agent, call, runner())) return std::nullopt;
    // An io_context that ran out of work stays stopped, and run() on it would return at once.
    // Restarting it lets one Harness serve many calls in a row.
    loop.restart();
    loop.run();
    if (!*answer) ADD_FAILURE() << "the call was never answered";
    // ADD_FAILURE records the failure but does not leave the function, so a default Answer covers
    // the empty slot.
    return answer->value_or(Answer{});
  }
};

// Pins the table's shape: of 25 commands 9 run synchronously, leaving 16 that do not, and 15
// reject with an object, leaving 10 that do not.
TEST(CommandTable, HoldsTheTwentyFiveCommands) {
  auto table = velquin::command_table();
  ASSERT_EQ(table.size(), 25u);
  int sync = 0, objects = 0;
  for (const auto& spec : table) {
    sync += spec.run == velquin::RunMode::sync;
    objects += spec.rejects == velquin::RejectForm::object;
  }
  EXPECT_EQ(sync, 9);
  EXPECT_EQ(objects, 15);  // every command of the key and engine subsystems
  EXPECT_EQ(velquin::find_command("agent_decide")->args.size(), 2u);
}

// Arguments are checked before the body is looked up. For agent_set_mode, which has no body here,
// {} reports the missing readWrite, while a valid readWrite gets as far as "not found". Unknown
// keys such as extra are ignored.
TEST(Dispatcher, CallCases) {
  Harness h;
  // Only the bodies set here: the subsystems' real bodies are tested with their subsystems.
  CommandTable table;
  velquin::register_agent_state(table);
  // Echoes the decoded argument, so the expected answer also shows which value reached the body.
  table.set("start_sync", BlockingBody([](CommandInput& in) -> CommandResult {
              return nlohmann::ordered_json{{"running", true}, {"message", in.args.text("folder")}};
            }));
  // The id covers the whole unsigned 64-bit range: 18446744073709551615 comes back digit for
  // digit, while 3.0, -1 and "3" are refused before this body runs.
  table.set("agent_decide", BlockingBody([](CommandInput& in) -> CommandResult {
              return nlohmann::ordered_json{{"id", in.args.number("id")}, {"approved", in.args.flag("approved")}};
            }));
  // Takes its input by value, unlike the blocking bodies: the coroutine runs after dispatch has
  // returned, and its frame must own what it reads.
  table.set("copy_to_daemon", TaskBody([](CommandInput in) -> boost::asio::awaitable<CommandResult> {
              co_return nlohmann::ordered_json(in.args.texts("paths").size());
            }));
  table.set("get_sync_log", BlockingBody([](CommandInput&) -> CommandResult { return "log text"; }));
  // An McpError reaches the caller as an object with its kind and retry flag, whereas the argument
  // errors in the cases below are plain strings.
  table.set("init_daemon", BlockingBody([](CommandInput&) -> CommandResult {
              return velquin::reject_error(velquin::new_mcp_error(velquin::ErrorKind::BUSY, "Busy."));
            }));
  velquin::Dispatcher dispatcher(std::move(table));

  const struct {
    const char* name;
    const char* args;
    bool resolved;
    const char* answer;  // JSON of the answer
  } cases[] = {
      {"start_sync", R"({"folder":"/data","extra":1})", true, R"({"running":true,"message":"/data"})"},
      {"start_sync", R"({"folder":5})", false,
       R"("invalid args `folder` for command `start_sync`: invalid type: integer `5`, expected a string")"},
      {"agent_set_mode", "{}", false, R"("command agent_set_mode missing required key readWrite")"},
      {"agent_set_mode", R"({"read_write":true})", false, R"("command agent_set_mode missing required key readWrite")"},
      {"agent_set_mode", R"({"readWrite":true})", false, R"("Command agent_set_mode not found")"},
      {"agent_decide", R"({"id":3.0,"approved":true})", false,
       R"("invalid args `id` for command `agent_decide`: invalid type: floating point `3.0`, expected u64")"},
      {"agent_decide", R"({"id":-1,"approved":true})", false,
       R"("invalid args `id` for command `agent_decide`: invalid value: integer `-1`, expected u64")"},
      {"agent_decide", R"({"id":"3","approved":true})", false,
       R"("invalid args `id` for command `agent_decide`: invalid type: string \"3\", expected u64")"},
      {"agent_decide", R"({"id":3,"approved":"true"})", false,
       R"("invalid args `approved` for command `agent_decide`: invalid type: string \"true\", expected a boolean")"},
      {"agent_decide", R"({"id":18446744073709551615,"approved":false})", true,
       R"({"id":18446744073709551615,"approved":false})"},
      {"set_license_path", R"({"path":null})", false,
       R"("invalid args `path` for command `set_license_path`: invalid type: null, expected a string")"},
      {"copy_to_daemon", R"({"paths":"/a"})", false,
       R"("invalid args `paths` for command `copy_to_daemon`: invalid type: string \"/a\", expected a sequence")"},
      {"copy_to_daemon", R"({"paths":["/a",2]})", false,
       R"("invalid args `paths` for command `copy_to_daemon`: invalid type: integer `2`, expected a string")"},
      {"copy_to_daemon", R"({"paths":["/a","/b"]})", true, "2"},
      {"get_sync_log", R"({"anything":[1]})", true, R"("log text")"},
      {"init_daemon", "{}", false, R"({"kind":"BUSY","retryable":true,"message":"Busy."})"},
      {"stop_sync", "{}", false, R"("Command stop_sync not found")"},
  };
  for (const auto& c : cases) {
    auto answer = h.call(dispatcher, c.name, c.args);
    // A command without a body still counts as handled, because the dispatcher answers the
    // rejection itself. The assertion also guards the dereferences that follow.
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(answer->resolved, c.resolved) << c.name << " " << c.args;
    // Parsing the expected text and dumping it again gives both sides the same formatting, so
    // spacing in the table does not matter.
    EXPECT_EQ(answer->value.dump(), fw::Json::parse(c.answer).dump()) << c.name << " " << c.args;
  }
}

// Names are not trimmed, case-folded or matched by prefix. For a name outside the table dispatch
// returns false, and call() gives nullopt without running the loop.
TEST(Dispatcher, NamesMatchWholeAndCaseSensitively) {
  Harness h;
  velquin::Dispatcher dispatcher(velquin::register_all_commands());
  for (const char* name : {"Agent_state", "AGENT_STATE", "agent_state ", " agent_state", "agent-state", "agent",
                           "agent_state_x", ""})
    EXPECT_FALSE(h.call(dispatcher, name, "{}").has_value()) << '"' << name << '"';
}

TEST(Dispatcher, AgentStateAnswersTheSnapshot) {
  Harness h;
  velquin::lock_app_state(*h.state)->api_key = "abcdefghijkl";
  velquin::Dispatcher dispatcher(velquin::register_all_commands());
  auto answer = h.call(dispatcher, "agent_state", R"({"ignored":true})");
  ASSERT_TRUE(answer && answer->resolved);
  EXPECT_EQ(answer->value["enabled"], false);
  EXPECT_EQ(answer->value["mode"], "read_only");
  EXPECT_EQ(answer->value["identity"]["lab_key_hint"],
            "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022" "ijkl");
  EXPECT_TRUE(answer->value["pending"].is_null());
}

// The exception's what() text becomes the rejection. If the exception escaped instead, the
// responder would stay unanswered and the caller would wait for nothing.
TEST(Dispatcher, BodyThatThrowsStillAnswers) {
  Harness h;
  CommandTable table;
  table.set("get_license_path", BlockingBody([](CommandInput&) -> CommandResult { throw std::runtime_error("boom"); }));
  velquin::Dispatcher dispatcher(std::move(table));
  auto answer = h.call(dispatcher, "get_license_path", "{}");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->resolved);
  EXPECT_EQ(answer->value, "boom");
}

// The framework hands the invoke handler an application that lives only as long as the call; an
// asynchronous body runs later and must still have one.
TEST(Dispatcher, AsynchronousBodiesKeepTheCallersApplication) {
  Harness h;
  fw::Context context;
  context.product_name = "Velquin Tessara Uploader";
  auto built = fw::Builder().build_headless(std::move(context));
  ASSERT_TRUE(built) << built.error();
  CommandTable table;
  // Rejects when the application is null, so losing it shows up as a readable failure.
  auto name_of = [](CommandInput& in) -> CommandResult {
    if (!in.app) return velquin::reject_text("no application");
    return nlohmann::ordered_json(in.app->context().product_name);
  };
  table.set("open_agent_log", BlockingBody(name_of));
  table.set("get_sync_log", TaskBody([name_of](CommandInput in) -> boost::asio::awaitable<CommandResult> {
              co_return name_of(in);
            }));
  velquin::Dispatcher dispatcher(std::move(table));
  for (const char* name : {"open_agent_log", "get_sync_log"}) {
    // The responder writes here by reference, so this must stay in scope until loop.run() below
    // has delivered the answer.
    std::optional<Answer> answer;
    fw::CommandCall call{name, fw::Json::object(), {}, fw::Responder([&](bool ok, fw::Json v) { answer = Answer{ok, v}; })};
    {
      // This copy is destroyed at the closing brace, before the loop runs the body. A body left
      // with the bare pointer would then read a dead object.
      auto caller = std::make_unique<fw::App>(*built);
      ASSERT_TRUE(dispatcher.dispatch(caller.get(), h.state, h.agent, call, h.runner()));
    }
    h.loop.restart();
    h.loop.run();
    ASSERT_TRUE(answer) << name;
    EXPECT_TRUE(answer->resolved) << name;
    EXPECT_EQ(answer->value, "Velquin Tessara Uploader") << name;
  }
}

}  // namespace
