/*
 * Holds the API key and the licence path in the shared AppState and offers them, together with the
 * two project reads, as commands. Setting or clearing a key changes the key file first and the
 * memory second; a file failure becomes a warning in the status, and the session goes on with the
 * new state. The key queries resolve the key before they look at it. The registered bodies turn
 * results into JSON or a rejection.
 */
#include "commands/api.hpp"

#include "api/api_client.hpp"
#include "common/settings.hpp"
#include "core/credentials.hpp"
#include "dispatcher.hpp"
#include "framework/paths.hpp"
#include "records/text.hpp"
#include "records/json_members.hpp"

namespace velquin {
namespace {

// C0 controls (the tab included), DEL and the C1 controls U+0080 to U+009F. Expects UTF-8.
bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // UTF-8 writes U+0080 to U+009F as C2 followed by 80 to 9F, so U+0085 is C2 85. The second
    // byte alone proves nothing: "À" is C3 80 and must pass, as must "©", which is C2 A9.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The record is read several times, so the caller must keep the lock until this returns. The key
// itself does not leave, only its masked form.
ApiKeyStatus status_of(const AppStateRecord& record) {
  return ApiKeyStatus{record.api_key.has_value(),
                      record.api_key ? std::optional(mask_api_key(*record.api_key)) : std::nullopt,
                      record.api_key_persisted, record.api_key_warning};
}

// The choice is made at compile time, and the branch not taken is discarded for that type.
// ApiKeyStatus goes to its own writer; a bool converts to JSON directly.
template <class T>
CommandResult answer_or_reject(const std::expected<T, McpError>& result) {
  if (!result) return reject_error(result.error());
  if constexpr (std::is_same_v<T, ApiKeyStatus>) {
    return api_key_status_json(*result);
  } else {
    return nlohmann::ordered_json(*result);
  }
}

}  // namespace

nlohmann::ordered_json api_key_status_json(const ApiKeyStatus& status) {
  return nlohmann::ordered_json{{"has_key", status.has_key},
                                {"hint", status.hint},
                                {"persisted", status.persisted},
                                {"warning", status.warning}};
}

std::expected<ApiKeyStatus, McpError> set_api_key(AppState& state, std::string_view key) {
  // Trimming comes before the checks, so a key pasted with a line break at its end is accepted:
  // "abc\n" is stored as "abc". A control character left inside is refused, the tab included,
  // although build_api_client would let a tab through.
  const std::string trimmed(trim_unicode_whitespace(key));
  if (trimmed.empty()) {
    return std::unexpected(McpError{ErrorKind::NO_API_KEY, std::nullopt, false, "API key is empty.",
                                    "Paste the key from the Velquin quaydeck."});
  }
  // The key file holds one key per line and requests carry it in a header: a key with a line break
  // or another control character would be stored, and sent, as a different key.
  if (holds_control_character(trimmed)) return std::unexpected(unusable_key_error());
  std::optional<std::string> warning;
  // The file is written before the lock is taken, so other users of the state do not wait for the
  // disk.
  const auto saved = KeyFileStore().key_file_save(trimmed);
  if (!saved) {
    warning = unsaved_key_warning(saved.error());
  }
  auto guard = lock_app_state(state);
  // The key is kept even when saving failed. It then works for this session, with
  // api_key_persisted false and the warning giving the reason.
  guard->api_key = trimmed;
  guard->api_key_persisted = saved.has_value();
  guard->api_key_warning = std::move(warning);
  guard->api_key_resolved = true;  // no resolution still running may replace this key
  return status_of(*guard);
}

std::expected<ApiKeyStatus, McpError> get_api_key_status(AppState& state) {
  if (auto resolved = resolve_api_key(state); !resolved) return std::unexpected(std::move(resolved.error()));
  // The temporary guard lives until the end of the full expression, so status_of reads the record
  // under the lock.
  return status_of(*lock_app_state(state));
}

std::expected<bool, McpError> has_api_key(AppState& state) {
  if (auto resolved = resolve_api_key(state); !resolved) return std::unexpected(std::move(resolved.error()));
  return lock_app_state(state)->api_key.has_value();
}

// Does not fail: the key leaves the memory in either case, and a key file that could not be
// rewritten shows up only as the warning.
ApiKeyStatus clear_api_key(AppState& state) {
  std::optional<std::string> warning;
  if (const auto cleared = KeyFileStore().key_file_clear(); !cleared) {
    warning = "The API key is forgotten for this session, but the key file could not be rewritten: " +
              cleared.error() + ". It may still hold the key.";
  }
  auto guard = lock_app_state(state);
  guard->api_key.reset();
  guard->api_key_persisted = false;
  // Copied here because the answer below needs the text as well and takes it by move.
  guard->api_key_warning = warning;
  // Having no key now counts as settled, so a resolution still running may not bring the old one
  // back.
  guard->api_key_resolved = true;
  return ApiKeyStatus{false, std::nullopt, false, std::move(warning)};
}

// Returns a copy, so the caller holds no reference into the state once the lock is released.
std::optional<std::string> get_license_path(AppState& state) { return lock_app_state(state)->license_path; }

void set_license_path(AppState& state, std::string path) { lock_app_state(state)->license_path = std::move(path); }

void register_api_commands(CommandTable& table) {
  table.set("set_api_key", BlockingBody([](CommandInput& in) -> CommandResult {
              return answer_or_reject(set_api_key(*in.state, in.args.text("key")));
            }));
  table.set("get_api_key_status", BlockingBody([](CommandInput& in) -> CommandResult {
              return answer_or_reject(get_api_key_status(*in.state));
            }));
  table.set("has_api_key", BlockingBody([](CommandInput& in) -> CommandResult {
              return answer_or_reject(has_api_key(*in.state));
            }));
  table.set("clear_api_key", BlockingBody([](CommandInput& in) -> CommandResult {
              return api_key_status_json(clear_api_key(*in.state));
            }));
  // A laboratory without an active project is a normal answer here, not a rejection.
  table.set("get_active_experiment", BlockingBody([](CommandInput& in) -> CommandResult {
              auto active = get_active_experiment(*in.state, api_base());
              if (!active) return reject_error(active.error());
              return *active;
            }));
  table.set("get_experiment_details", BlockingBody([](CommandInput& in) -> CommandResult {
              auto details = get_experiment_details(*in.state, in.args.text("id"), api_base());
              if (!details) return reject_error(details.error());
              return experiment_details_json(*details);
            }));
  // The licence path is a file name: held as its bytes, handed to pages in their form of it.
  table.set("get_license_path", BlockingBody([](CommandInput& in) -> CommandResult {
              auto path = get_license_path(*in.state);
              // With no path set, the optional stays empty, so a page can tell this from an empty
              // path.
              return nlohmann::ordered_json(path ? std::optional(fw::path_for_page(*path)) : std::nullopt);
            }));
  table.set("set_license_path", BlockingBody([](CommandInput& in) -> CommandResult {
              set_license_path(*in.state, fw::path_from_page(in.args.text("path")));
              return nullptr;
            }));
}

}  // namespace velquin
