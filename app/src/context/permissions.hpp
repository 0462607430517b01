// The permission manifests of the framework plugins in use, the program's capabilities, and the
// grant table that follows from them. Both kinds of data are compiled-in documents; the table is
// derived from them by code, so it cannot drift from the manifests.
#pragma once

#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/acl.hpp"

namespace velquin {

// What a capability grants, and to whom. It is input of the derivation only.
struct Capability {
  std::string identifier;
  bool local = false;                    // applies to the program's own pages
  std::vector<std::string> remote;       // URL patterns of the remote pages it applies to
  std::vector<std::string> windows;      // window label patterns
  std::vector<std::string> webviews;     // webview label patterns
  std::vector<std::string> permissions;  // permission identifiers, e.g. "core:window:allow-close"
};

// The command keys that a permission identifier allows and denies, through groups and members.
struct ResolvedPermission {
  std::set<std::string, std::less<>> allowed;
  std::set<std::string, std::less<>> denied;
};

// "plugin:" + the plugin key without "core:" + "|" + command.
std::string command_key(std::string_view plugin_key, std::string_view command);

// The twelve manifests, from the compiled-in documents. Every command has the rules "allow-" and
// "deny-" + its name with "_" turned into "-"; the default group lists its members in stored order.
std::expected<ManifestMap, std::string> build_plugin_manifests();

// The program's capabilities, from the compiled-in documents, with the web app's origin
// ("https://host") in place of "{webapp_origin}".
std::expected<std::vector<Capability>, std::string> build_capabilities(std::string_view webapp_origin);

std::expected<ResolvedPermission, std::string> resolve_permission(const ManifestMap& manifests,
                                                                  std::string_view identifier);

// Capabilities in ascending identifier order each add, to every command they allow (or deny), one
// grant per origin they apply to: local first, then one per remote pattern.
std::expected<GrantTable, std::string> derive_grant_table(const ManifestMap& manifests,
                                                          std::span<const Capability> capabilities);

// The program's table: the compiled-in capabilities resolved against `manifests`.
std::expected<GrantTable, std::string> build_grant_table(const ManifestMap& manifests);

}  // namespace velquin
