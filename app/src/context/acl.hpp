// Access control for the commands that pages invoke: the permission data of the framework plugins,
// the resolved grants, and the authority that admits or refuses every call before it runs.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/command.hpp"

namespace re2 {
class RE2;
}

namespace velquin {

template <class V>
using OrderedMap = std::map<std::string, V, std::less<>>;

// --- Permission data of one plugin -----------------------------------------------------------

struct PermissionRule {
  std::optional<std::uint64_t> version;
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<fw::Json>> allowed_scope;
  std::optional<std::vector<fw::Json>> denied_scope;
  std::optional<std::vector<std::string>> platforms;
};

struct PermissionGroup {
  std::string identifier;
  std::string description;
  // Bare identifiers of the plugin's own rules, or permission identifiers of other manifests.
  std::vector<std::string> members;
};

struct PluginManifest {
  std::optional<PermissionGroup> default_group;
  OrderedMap<PermissionRule> rules;
  OrderedMap<PermissionGroup> groups;
  std::optional<fw::Json> global_scope_schema;
};

// Keyed by plugin key: "core", "core:window", "dialog", ...
using ManifestMap = OrderedMap<PluginManifest>;

// --- Compiled patterns ----------------------------------------------------------------------

// A window or webview label pattern in shell wildcard syntax ("*", "?", "[set]"), matched whole
// and case-sensitively.
class LabelPattern {
 public:
  static std::expected<LabelPattern, std::string> compile(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::shared_ptr<const re2::RE2> regex_;  // null when the text has no wildcard
};

// The origin of remote pages that a grant admits, written as a URL pattern: scheme, host and
// optional port, path, query and fragment, where "*" matches any run of characters. A pattern
// without path (or with "/"), query or fragment admits any; one without port admits only the
// scheme's default port.
class UrlPattern {
 public:
  static std::expected<UrlPattern, std::string> compile(std::string_view text);
  bool matches(std::string_view url) const;
  const std::string& text() const { return text_; }

 private:
  class Component;
  std::string text_;
  std::shared_ptr<const Component> scheme_, host_, port_, path_, query_, fragment_;
};

// --- Grants ---------------------------------------------------------------------------------

struct LocalOrigin {};
struct RemoteOrigin {
  std::shared_ptr<const UrlPattern> pattern;  // shared by every copy of the grant
};
using CallerOrigin = std::variant<LocalOrigin, RemoteOrigin>;

struct CommandGrant {
  CallerOrigin origin;
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<std::uint64_t> scope_id;
};

struct Scope {
  std::vector<fw::Json> allowed;
  std::vector<fw::Json> denied;
};

// Keyed by command key: "plugin:" + plugin name + "|" + command name.
using CommandGrants = OrderedMap<std::vector<CommandGrant>>;

struct GrantTable {
  CommandGrants allowed;
  CommandGrants denied;
  std::map<std::uint64_t, Scope> command_scopes;
  OrderedMap<Scope> global_scopes;
  bool covers_own_commands = false;
};

// --- The authority --------------------------------------------------------------------------

// The plugin name reserved for fetching the data queued on a streaming channel: its "fetch" command
// is never refused by the authority, since the page only collects what the core already chose to
// send it. (The framework serves no such channel at present, so the call ends in "not found".)
inline constexpr std::string_view reserved_channel_plugin = "__fw_channel__";

std::string acl_refusal_text(std::string_view command);    // "Command {name} not allowed by ACL"
std::string command_not_found_text(std::string_view command);  // "Command {name} not found"

class AccessAuthority final : public fw::CommandAuthority {
 public:
  AccessAuthority(ManifestMap manifests, GrantTable table);

  // The grants of `command` (exactly as invoked) that admit the caller, in list order, or nothing.
  std::optional<std::vector<CommandGrant>> find_grants(std::string_view command, const fw::Caller& caller) const;
  bool covers_own_commands() const { return covers_own_commands_; }

  // Nothing to let the call go on, else the refusal text.
  std::optional<std::string> authorize(std::string_view command, const fw::Caller& caller) const override;

  const ManifestMap& manifests() const { return manifests_; }
  const CommandGrants& allowed_commands() const { return allowed_; }
  const CommandGrants& denied_commands() const { return denied_; }
  const std::map<std::uint64_t, Scope>& command_scopes() const { return command_scopes_; }
  const OrderedMap<Scope>& global_scopes() const { return global_scopes_; }

 private:
  ManifestMap manifests_;
  CommandGrants allowed_;
  CommandGrants denied_;
  std::map<std::uint64_t, Scope> command_scopes_;
  OrderedMap<Scope> global_scopes_;
  bool covers_own_commands_ = false;
};

std::shared_ptr<AccessAuthority> new_access_authority(ManifestMap manifests, GrantTable table);

}  // namespace velquin
