// The dispatcher of the front end's commands: names, argument keys and JSON types, how each one
// runs and how it rejects, and the slots into which the subsystems wire their bodies.
//
// Each subsystem sets its bodies in its own registration function, declared at the end of this
// header and called once from register_all_commands (dispatcher.cpp), e.g.
//     void register_sync_commands(CommandTable& table) {
//       table.set("start_sync", BlockingBody([](CommandInput& in) -> CommandResult { ... }));
//     }
// Arguments arrive already checked against the table below: read them with in.args.text("folder")
// and the like.
// Synchronous commands take a BlockingBody (it runs inside the call); asynchronous ones take either a
// BlockingBody (run on the blocking pool) or a TaskBody (a coroutine on the asynchronous runtime).
// Resolve with a JSON value (`nullptr` for none); reject with reject_text or reject_error as the
// command's row says. A command without a body answers "Command {name} not found" once its
// arguments pass.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "framework/command.hpp"
#include "records/error.hpp"
#include "mcp/state/state.hpp"
#include "core/state.hpp"

#include "framework/app.hpp"

namespace velquin {

enum class RunMode : std::uint8_t { sync, async };
enum class ArgType : std::uint8_t { string, boolean, u64, string_array };
// How a failing body rejects: with its text, or with the McpError record as a JSON object. A command
// that never fails still has a form; its argument errors are always texts.
enum class RejectForm : std::uint8_t { text, object };

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

struct CommandSpec {
  std::string_view name;
  RunMode run;
  std::span<const ArgSpec> args;  // in the order they are taken out of the call
  RejectForm rejects;
  bool never_fails;               // the body has no failure of its own
};

// Every command of the front end, in a fixed order.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);  // exact, case-sensitive; null when unknown

// A call's arguments after they passed the table's checks.
class CommandArgs {
 public:
  using Value = std::variant<std::string, bool, std::uint64_t, std::vector<std::string>>;

  const std::string& text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::uint64_t number(std::string_view key) const;
  const std::vector<std::string>& texts(std::string_view key) const;

  void put(std::string_view key, Value value);

 private:
  const Value& at(std::string_view key) const;
  std::map<std::string, Value, std::less<>> values_;
};

// Takes the command's arguments out of the call's JSON object in table order; the first failure
// gives the framework's rejection text. Keys the command does not take are ignored; nothing is
// converted (a number is no string, null is no string, "true" is no boolean).
std::expected<CommandArgs, std::string> extract_arguments(const CommandSpec& spec, const fw::Json& args);

// What a body works with. `app` is the calling page's application (none only in headless tests),
// held by value: an asynchronous body runs after the call that delivered it has returned. The two
// shared states are the application's managed values.
struct CommandInput {
  std::optional<fw::App> app;
  AppStateHandle state;
  McpStateHandle agent;
  CommandArgs args;
};

// The resolved value, or the rejection value.
using CommandResult = std::expected<nlohmann::ordered_json, nlohmann::ordered_json>;
std::unexpected<nlohmann::ordered_json> reject_text(std::string text);
std::unexpected<nlohmann::ordered_json> reject_error(const McpError& error);

using BlockingBody = std::function<CommandResult(CommandInput&)>;
using TaskBody = std::function<boost::asio::awaitable<CommandResult>(CommandInput)>;

// Where asynchronous commands run. Built from the framework's runtime in the program; tests give
// their own.
struct CommandRunner {
  std::function<void(std::function<void()>)> run_blocking;
  std::function<void(boost::asio::awaitable<void>)> run_task;
};

// The bodies wired so far, by command name.
class CommandTable {
 public:
  // Wires a body; a name outside the table, or a TaskBody for a synchronous command, is a
  // programming error and stops the program.
  void set(std::string_view name, BlockingBody body);
  void set(std::string_view name, TaskBody body);

  using Slot = std::variant<std::monostate, BlockingBody, TaskBody>;
  const Slot* find(std::string_view name) const;  // null for a name with no body yet

 private:
  std::map<std::string, Slot, std::less<>> slots_;
};

// Handles one page call: false for a name outside the table (the framework then answers
// "Command {name} not found"); otherwise takes charge of the responder and returns true.
// Synchronous commands are answered before it returns.
class Dispatcher {
 public:
  explicit Dispatcher(CommandTable table);
  bool dispatch(fw::App* app, AppStateHandle state, McpStateHandle agent, fw::CommandCall& call,
                const CommandRunner& runner) const;

 private:
  std::shared_ptr<const CommandTable> table_;
};

// The framework's runtime as the runner of asynchronous commands.
CommandRunner runtime_runner(fw::Runtime& runtime);

// The handler that main registers: one dispatcher over every wired body, with the two managed
// states taken from the calling application.
fw::InvokeHandler invoke_handler();

// Every subsystem's bodies, wired into one table.
CommandTable register_all_commands();

// `agent_state`: the status snapshot with the discovery file path and the bridge path
// (commands/agent.cpp).
void register_agent_state(CommandTable& table);

// `open_agent_window` and `open_agent_log` (agent_window.cpp).
void register_window_commands(CommandTable& table);

// Defined by each subsystem in its own file.
void register_api_commands(CommandTable& table);
void register_sync_commands(CommandTable& table);
void register_agent_commands(CommandTable& table);

}  // namespace velquin
