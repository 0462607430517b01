#include "context/permissions.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "common/build_settings.hpp"
#include "common/settings.hpp"
#include "context/config.hpp"
#include "context/documents.hpp"

namespace velquin {

namespace {

using Json = nlohmann::json;

std::expected<Json, std::string> parse_document(const EmbeddedDocument& document) {
  Json json = Json::parse(document.text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::unexpected(std::string(document.name) + ": not a JSON object");
  return json;
}

// A member that is a list of texts.
std::expected<std::vector<std::string>, std::string> text_list(const Json& object, const char* member,
                                                               std::string_view document) {
  const auto it = object.find(member);
  if (it == object.end() || !it->is_array())
    return std::unexpected(std::string(document) + ": \"" + member + "\" must be a list of texts");
  std::vector<std::string> texts;
  for (const auto& item : *it) {
    if (!item.is_string()) return std::unexpected(std::string(document) + ": \"" + member + "\" must be a list of texts");
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

std::string rule_suffix(std::string_view command) {
  std::string suffix(command);
  std::ranges::replace(suffix, '_', '-');
  return suffix;
}

PermissionRule make_rule(std::string identifier, std::string command, bool allow) {
  PermissionRule rule;
  rule.identifier = std::move(identifier);
  (allow ? rule.allowed_commands : rule.denied_commands).push_back(std::move(command));
  return rule;
}

std::expected<std::pair<std::string, PluginManifest>, std::string> manifest_from(const EmbeddedDocument& document) {
  auto json = parse_document(document);
  if (!json) return std::unexpected(json.error());
  const auto key = json->find("key");
  if (key == json->end() || !key->is_string() || key->get<std::string>().empty())
    return std::unexpected(std::string(document.name) + ": \"key\" must be a non-empty text");
  auto commands = text_list(*json, "commands", document.name);
  if (!commands) return std::unexpected(commands.error());
  auto members = text_list(*json, "default", document.name);
  if (!members) return std::unexpected(members.error());

  PluginManifest manifest;
  for (const bool allow : {true, false}) {
    for (const auto& command : *commands) {
      std::string identifier = (allow ? "allow-" : "deny-") + rule_suffix(command);
      const auto [it, inserted] = manifest.rules.try_emplace(identifier, make_rule(identifier, command, allow));
      if (!inserted) return std::unexpected(std::string(document.name) + ": two commands give the rule " + identifier);
    }
  }
  for (const auto& member : *members) {
    // A bare member is one of the plugin's own rules; one with a colon names another manifest.
    if (member.find(':') == std::string::npos && !manifest.rules.contains(member))
      return std::unexpected(std::string(document.name) + ": default member " + member + " names no rule");
  }
  manifest.default_group = PermissionGroup{"default", "", std::move(*members)};
  return std::pair{key->get<std::string>(), std::move(manifest)};
}

std::expected<Capability, std::string> capability_from(const EmbeddedDocument& document,
                                                       std::string_view webapp_origin) {
  auto json = parse_document(document);
  if (!json) return std::unexpected(json.error());
  Capability capability;
  const auto identifier = json->find("identifier");
  const auto local = json->find("local");
  if (identifier == json->end() || !identifier->is_string() || local == json->end() || !local->is_boolean())
    return std::unexpected(std::string(document.name) + ": needs \"identifier\" and \"local\"");
  capability.identifier = identifier->get<std::string>();
  capability.local = local->get<bool>();
  for (auto [member, target] : {std::pair{"remote", &capability.remote}, std::pair{"windows", &capability.windows},
                                std::pair{"webviews", &capability.webviews},
                                std::pair{"permissions", &capability.permissions}}) {
    auto texts = text_list(*json, member, document.name);
    if (!texts) return std::unexpected(texts.error());
    *target = std::move(*texts);
  }
  for (auto& remote : capability.remote)
    if (remote == "{webapp_origin}") remote = std::string(webapp_origin);
  return capability;
}

// Adds what `identifier` stands for to `into`; groups stand for their members, in turn.
std::expected<void, std::string> resolve_into(const ManifestMap& manifests, std::string_view identifier,
                                              ResolvedPermission& into, int depth) {
  if (depth > 8) return std::unexpected("permission " + std::string(identifier) + " nests too deep");
  const std::size_t colon = identifier.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("permission " + std::string(identifier) + " names no plugin");
  const std::string_view plugin_key = identifier.substr(0, colon);
  const std::string_view name = identifier.substr(colon + 1);
  const auto manifest = manifests.find(plugin_key);
  if (manifest == manifests.end()) return std::unexpected("permission " + std::string(identifier) + ": no such plugin");

  const PermissionGroup* group = nullptr;
  if (name == "default") {
    if (manifest->second.default_group) group = &*manifest->second.default_group;
  } else if (const auto rule = manifest->second.rules.find(name); rule != manifest->second.rules.end()) {
    for (const auto& command : rule->second.allowed_commands) into.allowed.insert(command_key(plugin_key, command));
    for (const auto& command : rule->second.denied_commands) into.denied.insert(command_key(plugin_key, command));
    return {};
  } else if (const auto named = manifest->second.groups.find(name); named != manifest->second.groups.end()) {
    group = &named->second;
  }
  if (!group) return std::unexpected("permission " + std::string(identifier) + ": no such rule or group");
  for (const auto& member : group->members) {
    const std::string qualified =
        member.find(':') == std::string::npos ? std::string(plugin_key) + ":" + member : member;
    if (auto done = resolve_into(manifests, qualified, into, depth + 1); !done) return done;
  }
  return {};
}

std::expected<CommandGrant, std::string> make_grant(const Capability& capability, CallerOrigin origin) {
  CommandGrant grant{std::move(origin), {}, {}, std::nullopt};
  for (const auto& label : capability.windows) {
    auto pattern = LabelPattern::compile(label);
    if (!pattern) return std::unexpected(pattern.error());
    grant.windows.push_back(std::move(*pattern));
  }
  for (const auto& label : capability.webviews) {
    auto pattern = LabelPattern::compile(label);
    if (!pattern) return std::unexpected(pattern.error());
    grant.webviews.push_back(std::move(*pattern));
  }
  return grant;
}

// Adds the capability's grants for `key` to `list`, local first, then one per remote pattern.
std::expected<void, std::string> add_grants(const Capability& capability,
                                            const std::vector<std::shared_ptr<const UrlPattern>>& remotes,
                                            std::vector<CommandGrant>& list) {
  if (capability.local) {
    auto grant = make_grant(capability, LocalOrigin{});
    if (!grant) return std::unexpected(grant.error());
    list.push_back(std::move(*grant));
  }
  for (const auto& remote : remotes) {
    auto grant = make_grant(capability, RemoteOrigin{remote});
    if (!grant) return std::unexpected(grant.error());
    list.push_back(std::move(*grant));
  }
  return {};
}

}  // namespace

std::string command_key(std::string_view plugin_key, std::string_view command) {
  std::string_view plugin = plugin_key;
  if (plugin.starts_with("core:")) plugin.remove_prefix(5);
  std::string key = "plugin:";
  key.append(plugin).append("|").append(command);
  return key;
}

std::expected<ManifestMap, std::string> build_plugin_manifests() {
  ManifestMap manifests;
  for (const auto& document : plugin_manifest_documents()) {
    auto entry = manifest_from(document);
    if (!entry) return std::unexpected(entry.error());
    const auto [it, inserted] = manifests.try_emplace(std::move(entry->first), std::move(entry->second));
    if (!inserted) return std::unexpected(std::string(document.name) + ": plugin key " + it->first + " given twice");
  }
  return manifests;
}

std::expected<std::vector<Capability>, std::string> build_capabilities(std::string_view webapp_origin) {
  std::vector<Capability> capabilities;
  for (const auto& document : capability_documents()) {
    auto capability = capability_from(document, webapp_origin);
    if (!capability) return std::unexpected(capability.error());
    capabilities.push_back(std::move(*capability));
  }
  return capabilities;
}

std::expected<ResolvedPermission, std::string> resolve_permission(const ManifestMap& manifests,
                                                                  std::string_view identifier) {
  ResolvedPermission resolved;
  if (auto done = resolve_into(manifests, identifier, resolved, 0); !done) return std::unexpected(done.error());
  return resolved;
}

std::expected<GrantTable, std::string> derive_grant_table(const ManifestMap& manifests,
                                                          std::span<const Capability> capabilities) {
  std::vector<const Capability*> ordered;
  for (const auto& capability : capabilities) ordered.push_back(&capability);
  std::ranges::sort(ordered, {}, [](const Capability* c) { return std::string_view(c->identifier); });

  GrantTable table;
  for (const Capability* capability : ordered) {
    ResolvedPermission resolved;
    for (const auto& permission : capability->permissions)
      if (auto done = resolve_into(manifests, permission, resolved, 0); !done) return std::unexpected(done.error());

    // One compiled pattern per remote origin, shared by every grant made from it.
    std::vector<std::shared_ptr<const UrlPattern>> remotes;
    for (const auto& text : capability->remote) {
      auto pattern = UrlPattern::compile(text);
      if (!pattern) return std::unexpected(pattern.error());
      remotes.push_back(std::make_shared<const UrlPattern>(std::move(*pattern)));
    }
    if (!capability->local && remotes.empty()) continue;  // applies to no page
    for (const auto& key : resolved.allowed)
      if (auto done = add_grants(*capability, remotes, table.allowed[key]); !done) return std::unexpected(done.error());
    for (const auto& key : resolved.denied)
      if (auto done = add_grants(*capability, remotes, table.denied[key]); !done) return std::unexpected(done.error());
  }
  return table;
}

std::expected<GrantTable, std::string> build_grant_table(const ManifestMap& manifests) {
  // The web app the sign-in window opens: a test build may point it at a fake on loopback, and the
  // grant must then name that fake; a release build always names the built-in web app.
  auto origin = web_app_origin(webapp_root());
  if (!origin) return std::unexpected(origin.error());
  auto capabilities = build_capabilities(*origin);
  if (!capabilities) return std::unexpected(capabilities.error());
  return derive_grant_table(manifests, *capabilities);
}

}  // namespace velquin
