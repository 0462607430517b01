/*
 * Turns a page's named call into one answer on its responder. A call is looked up in a constant
 * table, its arguments are checked against the row, and the wired body runs inside the call, on
 * the blocking pool or as a coroutine. The rows live as long as the program, so pointers to them
 * may be handed to work that outlives the call. The bodies are wired once, when the handler is
 * built, and are constant and shared from then on. Exceptions from a body end as rejections, while
 * wiring mistakes stop the process.
 */
#include "dispatcher.hpp"

#include "framework/args.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

namespace velquin {
namespace {

// The table's spans point into these arrays, so they need static lifetime. The keys are the names
// the page sends, and a body must read them with the same spelling.
constexpr std::array<ArgSpec, 1> folder_arg{{{"folder", ArgType::string}}};
constexpr std::array<ArgSpec, 1> paths_arg{{{"paths", ArgType::string_array}}};
constexpr std::array<ArgSpec, 1> key_arg{{{"key", ArgType::string}}};
constexpr std::array<ArgSpec, 1> id_text_arg{{{"id", ArgType::string}}};
constexpr std::array<ArgSpec, 1> path_arg{{{"path", ArgType::string}}};
constexpr std::array<ArgSpec, 1> enabled_arg{{{"enabled", ArgType::boolean}}};
constexpr std::array<ArgSpec, 1> read_write_arg{{{"readWrite", ArgType::boolean}}};
constexpr std::array<ArgSpec, 2> decide_args{{{"id", ArgType::u64}, {"approved", ArgType::boolean}}};
constexpr std::span<const ArgSpec> none;

constexpr auto S = RunMode::sync;
constexpr auto A = RunMode::async;
constexpr auto text = RejectForm::text;
constexpr auto object = RejectForm::object;

// Columns: name, run mode, arguments, rejection form, never_fails. Dispatching reads the first
// three; the last two describe the body's behaviour. Keep the array size equal to the number of
// rows: a larger size would compile and add rows with an empty name.
constexpr std::array<CommandSpec, 25> commands{{
    {"stop_sync", A, none, object, false},
    {"start_sync", A, folder_arg, object, false},
    {"start_sync_with_seed", A, folder_arg, object, false},
    {"init_daemon", A, none, object, false},
    {"get_daemon_progress", A, none, object, true},
    {"copy_to_daemon", A, paths_arg, object, false},
    {"get_sync_log", A, none, object, true},
    {"set_api_key", A, key_arg, object, false},
    {"get_api_key_status", A, none, object, false},
    {"has_api_key", A, none, object, false},
    {"clear_api_key", A, none, object, true},
    {"get_active_experiment", A, none, object, false},
    {"get_experiment_details", A, id_text_arg, object, false},
    {"set_license_path", S, path_arg, object, true},
    {"get_license_path", S, none, object, true},
    {"agent_state", S, none, text, true},
    {"agent_set_enabled", A, enabled_arg, text, false},
    {"agent_set_mode", S, read_write_arg, text, true},
    {"agent_decide", S, decide_args, text, true},
    {"agent_sign_in", S, none, text, false},
    {"agent_refresh_session", A, none, text, false},
    {"agent_sign_out", S, none, text, true},
    {"agent_run_preflight", S, none, text, true},
    {"open_agent_window", S, none, text, false},
    {"open_agent_log", A, none, text, false},
}};

// Each ArgReader returns its own type; widen lifts the value into the common variant and passes
// the error text on, which extract_arguments then puts into its rejection.
std::expected<CommandArgs::Value, std::string> read_value(ArgType type, const fw::Json& value) {
  auto widen = [](auto read) -> std::expected<CommandArgs::Value, std::string> {
    if (!read) return std::unexpected(std::move(read.error()));
    return CommandArgs::Value(std::move(*read));
  };
  switch (type) {
    case ArgType::string: return widen(fw::ArgReader<std::string>::read(value));
    case ArgType::boolean: return widen(fw::ArgReader<bool>::read(value));
    case ArgType::u64: return widen(fw::ArgReader<std::uint64_t>::read(value));
    case ArgType::string_array: return widen(fw::ArgReader<std::vector<std::string>>::read(value));
  }
  return std::unexpected(std::string("unknown argument type"));
}

// Aborts instead of throwing, because an exception raised inside a body would be caught below and
// reach the page as an ordinary rejection. The lengths are passed along since a string_view need
// not end in a null character.
[[noreturn]] void wiring_fault(std::string_view what, std::string_view name) {
  std::fprintf(stderr, "command wiring: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

void answer(fw::Responder& responder, CommandResult result) {
  if (result)
    responder.resolve(fw::Json(std::move(*result)));
  else
    responder.reject(fw::Json(std::move(result.error())));
}

std::string not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// Runs one blocking body to its answer; nothing escapes.
void run_blocking_body(const BlockingBody* body, const CommandSpec& spec, CommandInput& input,
                       const fw::Json& args, fw::Responder& responder) {
  // The arguments are checked before the body is looked at, so a bad call to a command without a
  // body is told about its arguments first.
  try {
    auto extracted = extract_arguments(spec, args);
    if (!extracted) return responder.reject(extracted.error());
    if (body == nullptr) return responder.reject(not_found(spec.name));
    input.args = std::move(*extracted);
    answer(responder, (*body)(input));
  } catch (const std::exception& e) {
    // An exception is rejected as plain text, even for a command whose row says object.
    responder.reject(std::string(e.what()));
  } catch (...) {
    responder.reject(std::string("command ") + std::string(spec.name) + " failed");
  }
}

// The coroutine may resume after dispatch has returned, so body, input, args and responder are
// taken by value and live in its frame. The spec may stay a reference because it points into the
// constant table.
boost::asio::awaitable<void> run_task_body(TaskBody body, const CommandSpec& spec, CommandInput input,
                                           fw::Json args, fw::Responder responder) {
  try {
    auto extracted = extract_arguments(spec, args);
    if (!extracted) {
      responder.reject(extracted.error());
      co_return;
    }
    input.args = std::move(*extracted);
    // The await stays inside the try block, so an exception thrown after a suspension is answered
    // as well.
    answer(responder, co_await body(std::move(input)));
  } catch (const std::exception& e) {
    responder.reject(std::string(e.what()));
  } catch (...) {
    responder.reject(std::string("command ") + std::string(spec.name) + " failed");
  }
}

}  // namespace

std::span<const CommandSpec> command_table() { return commands; }

const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : commands)
    if (spec.name == name) return &spec;
  return nullptr;
}

const CommandArgs::Value& CommandArgs::at(std::string_view key) const {
  auto found = values_.find(key);
  // The key was checked neither by the row nor by the caller, so this is a mismatch between the
  // body and its row, not bad input from the page.
  if (found == values_.end()) wiring_fault("a body read an argument its command does not take", key);
  return found->second;
}

// Reading a key as another type than its row declares throws std::bad_variant_access, which the
// run functions turn into a rejection. Keep the accessor in step with the row's ArgType.
const std::string& CommandArgs::text(std::string_view key) const { return std::get<std::string>(at(key)); }
bool CommandArgs::flag(std::string_view key) const { return std::get<bool>(at(key)); }
std::uint64_t CommandArgs::number(std::string_view key) const { return std::get<std::uint64_t>(at(key)); }
const std::vector<std::string>& CommandArgs::texts(std::string_view key) const {
  return std::get<std::vector<std::string>>(at(key));
}

void CommandArgs::put(std::string_view key, Value value) { values_.insert_or_assign(std::string(key), std::move(value)); }

std::expected<CommandArgs, std::string> extract_arguments(const CommandSpec& spec, const fw::Json& args) {
  CommandArgs extracted;
  for (const auto& arg : spec.args) {
    // Arguments that are not an object fail as if the first key were absent. A command without
    // arguments never gets here and accepts whatever was sent.
    auto found = args.is_object() ? args.find(arg.key) : args.end();
    if (!args.is_object() || found == args.end()) return std::unexpected(fw::missing_key(spec.name, arg.key));
    auto value = read_value(arg.type, *found);
    // For agent_decide with {"id":"7","approved":true}, the string is no u64, so the call is
    // rejected at id and approved is not looked at.
    if (!value) return std::unexpected(fw::invalid_args(spec.name, arg.key, value.error()));
    extracted.put(arg.key, std::move(*value));
  }
  return extracted;
}

std::unexpected<nlohmann::ordered_json> reject_text(std::string text) {
  return std::unexpected(nlohmann::ordered_json(std::move(text)));
}

std::unexpected<nlohmann::ordered_json> reject_error(const McpError& error) {
  return std::unexpected(mcp_error_json(error));
}

// Accepted for both run modes, since dispatch can run a blocking body inline or on the pool.
// Setting a name again replaces its earlier body.
void CommandTable::set(std::string_view name, BlockingBody body) {
  if (find_command(name) == nullptr) wiring_fault("not a command", name);
  slots_.insert_or_assign(std::string(name), Slot(std::move(body)));
}

void CommandTable::set(std::string_view name, TaskBody body) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) wiring_fault("not a command", name);
  // dispatch looks for a blocking body alone when the row is synchronous, so a task body here
  // would be answered as not found.
  if (spec->run != RunMode::async) wiring_fault("a synchronous command takes a blocking body", name);
  slots_.insert_or_assign(std::string(name), Slot(std::move(body)));
}

const CommandTable::Slot* CommandTable::find(std::string_view name) const {
  auto found = slots_.find(name);
  if (found == slots_.end() || std::holds_alternative<std::monostate>(found->second)) return nullptr;
  return &found->second;
}

Dispatcher::Dispatcher(CommandTable table) : table_(std::make_shared<const CommandTable>(std::move(table))) {}

bool Dispatcher::dispatch(fw::App* app, AppStateHandle state, McpStateHandle agent, fw::CommandCall& call,
                          const CommandRunner& runner) const {
  const CommandSpec* spec = find_command(call.command);
  // Nothing has been moved out of the call yet, so the caller still owns a usable responder.
  if (spec == nullptr) return false;

  CommandInput input{app ? std::optional<fw::App>(*app) : std::nullopt, std::move(state), std::move(agent), {}};
  const CommandTable::Slot* slot = table_->find(spec->name);
  // Null both for an empty slot and for a task body; the task branch below tells the two apart.
  const auto* blocking = slot ? std::get_if<BlockingBody>(slot) : nullptr;

  if (spec->run == RunMode::sync) {
    run_blocking_body(blocking, *spec, input, call.args, call.responder);
    return true;
  }
  if (const auto* task = slot ? std::get_if<TaskBody>(slot) : nullptr) {
    // The body is copied out of the table, and the call's arguments and responder are moved away,
    // so the call must not be answered by anyone else afterwards.
    runner.run_task(run_task_body(*task, *spec, std::move(input), std::move(call.args), std::move(call.responder)));
    return true;
  }
  // The table stays alive with the task even if the dispatcher goes first.
  runner.run_blocking([table = table_, blocking, spec, input = std::move(input), args = std::move(call.args),
                        responder = std::move(call.responder)]() mutable {
    // The body pointer leads into the captured table. It is null for an asynchronous command with
    // no body, which is then rejected here after its arguments were checked.
    run_blocking_body(blocking, *spec, input, args, responder);
  });
  return true;
}

// Both functions hold the runtime by reference, so the runner must not outlive it.
CommandRunner runtime_runner(fw::Runtime& runtime) {
  return {[&runtime](std::function<void()> job) { runtime.spawn_blocking(std::move(job), "command"); },
          [&runtime](boost::asio::awaitable<void> task) { runtime.spawn(std::move(task), "command"); }};
}

fw::InvokeHandler invoke_handler() {
  // Built once and shared by the copies of the handler, so registration does not run again for
  // each call.
  auto dispatcher = std::make_shared<const Dispatcher>(register_all_commands());
  return [dispatcher](fw::App& app, fw::CommandCall& call) {
    // Checked here too, so that an unknown name returns before the application's managed states
    // are asked for.
    if (find_command(call.command) == nullptr) return false;
    return dispatcher->dispatch(&app, app.state<AppState>(), app.state<McpState>(), call,
                                runtime_runner(app.runtime()));
  };
}

CommandTable register_all_commands() {
  CommandTable table;
  register_agent_state(table);
  register_window_commands(table);

  register_api_commands(table);

  register_sync_commands(table);

  register_agent_commands(table);

  return table;
}

}  // namespace velquin
