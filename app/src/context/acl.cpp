#include "context/acl.hpp"

#include <algorithm>
#include <cctype>

#include <re2/re2.h>

#include "context/url.hpp"

namespace velquin {

namespace {

std::shared_ptr<const re2::RE2> compile_regex(const std::string& pattern, std::string& error) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_dot_nl(true);
  auto regex = std::make_shared<const re2::RE2>(pattern, options);
  if (!regex->ok()) {
    error = regex->error();
    return nullptr;
  }
  return regex;
}

bool is_ascii_punct(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x80 && !(std::isalnum(u) != 0);
}

// Translates one "[...]" set starting at text[pos] == '['; advances pos past the closing "]".
std::expected<std::string, std::string> translate_set(std::string_view text, std::size_t& pos) {
  std::size_t i = pos + 1;
  std::string out = "[";
  if (i < text.size() && (text[i] == '!' || text[i] == '^')) {
    out += '^';
    ++i;
  }
  bool first = true;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ']' && !first) {
      pos = i + 1;
      return out + "]";
    }
    first = false;
    if (c == '-' && out.back() != '[' && out.back() != '^' && i + 1 < text.size() && text[i + 1] != ']') {
      out += '-';
      continue;
    }
    if (is_ascii_punct(c)) out += '\\';
    out += c;
  }
  return std::unexpected("unclosed character set");
}

}  // namespace

// --- LabelPattern ---------------------------------------------------------------------------

std::expected<LabelPattern, std::string> LabelPattern::compile(std::string_view text) {
  LabelPattern pattern;
  pattern.text_ = std::string(text);
  if (text.find_first_of("*?[") == std::string_view::npos) return pattern;

  std::string regex;
  std::string literal;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '*' || c == '?' || c == '[') {
      regex += re2::RE2::QuoteMeta(literal);
      literal.clear();
      if (c == '*') {
        regex += ".*";
        ++i;
      } else if (c == '?') {
        regex += '.';
        ++i;
      } else {
        auto set = translate_set(text, i);
        if (!set) return std::unexpected("invalid label pattern \"" + pattern.text_ + "\": " + set.error());
        regex += *set;
      }
    } else {
      literal += c;
      ++i;
    }
  }
  regex += re2::RE2::QuoteMeta(literal);

  std::string error;
  pattern.regex_ = compile_regex(regex, error);
  if (!pattern.regex_) return std::unexpected("invalid label pattern \"" + pattern.text_ + "\": " + error);
  return pattern;
}

bool LabelPattern::matches(std::string_view label) const {
  if (!regex_) return label == text_;
  return re2::RE2::FullMatch(label, *regex_);
}

// --- UrlPattern -----------------------------------------------------------------------------

class UrlPattern::Component {
 public:
  enum class Kind { any, literal, wildcard };

  static std::expected<std::shared_ptr<const Component>, std::string> make(std::string text, bool empty_is_any) {
    auto component = std::make_shared<Component>();
    if (text == "*" || (empty_is_any && text.empty())) {
      component->kind_ = Kind::any;
    } else if (text.find('*') == std::string::npos) {
      component->kind_ = Kind::literal;
      component->literal_ = std::move(text);
    } else {
      std::string regex;
      std::size_t start = 0;
      for (std::size_t star = text.find('*'); star != std::string::npos; star = text.find('*', start)) {
        regex += re2::RE2::QuoteMeta(std::string_view(text).substr(start, star - start)) + ".*";
        start = star + 1;
      }
      regex += re2::RE2::QuoteMeta(std::string_view(text).substr(start));
      std::string error;
      component->regex_ = compile_regex(regex, error);
      if (!component->regex_) return std::unexpected(error);
      component->kind_ = Kind::wildcard;
    }
    return component;
  }

  bool matches(std::string_view value) const {
    switch (kind_) {
      case Kind::any:
        return true;
      case Kind::literal:
        return value == literal_;
      case Kind::wildcard:
        return re2::RE2::FullMatch(value, *regex_);
    }
    return false;
  }

 private:
  Kind kind_ = Kind::any;
  std::string literal_;
  std::shared_ptr<const re2::RE2> regex_;
};

std::expected<UrlPattern, std::string> UrlPattern::compile(std::string_view text) {
  UrlPattern pattern;
  pattern.text_ = std::string(text);
  auto fail = [&](std::string_view why) {
    return std::unexpected("invalid URL pattern \"" + pattern.text_ + "\": " + std::string(why));
  };
  // Groups, modifiers and escapes of the full pattern syntax are not needed by any grant.
  if (text.find_first_of("(){}+\\@ ") != std::string_view::npos) return fail("unsupported pattern syntax");

  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return fail("missing scheme");
  std::string scheme(text.substr(0, scheme_end));
  const bool scheme_ok = std::ranges::all_of(scheme, [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.' || c == '*';
  });
  if (!scheme_ok) return fail("invalid scheme");
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  std::string_view rest = text.substr(scheme_end + 3);
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);

  std::string host;
  std::string port;
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = std::string(authority.substr(0, colon));
    port = std::string(authority.substr(colon + 1));
    if (port.empty() || (port != "*" && !std::ranges::all_of(port, [](unsigned char c) { return std::isdigit(c); })))
      return fail("invalid port");
  } else {
    host = std::string(authority);
  }
  if (host.empty()) return fail("missing host");
  if (host.find(':') != std::string::npos && host.front() != '[') return fail("unsupported pattern syntax");
  std::ranges::transform(host, host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  std::string path;
  std::string query;
  std::string fragment;
  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  path = std::string(rest);
  if (path.find(':') != std::string::npos) return fail("unsupported pattern syntax");
  if (path == "/") path.clear();

  // An absent port is the scheme's default, which the parsed address of a page reports as empty.
  auto scheme_c = Component::make(scheme, false);
  auto host_c = Component::make(host, false);
  auto port_c = Component::make(port, false);
  auto path_c = Component::make(path, true);
  auto query_c = Component::make(query, true);
  auto fragment_c = Component::make(fragment, true);
  for (const auto* c : {&scheme_c, &host_c, &port_c, &path_c, &query_c, &fragment_c})
    if (!*c) return fail(c->error());
  pattern.scheme_ = *scheme_c;
  pattern.host_ = *host_c;
  pattern.port_ = *port_c;
  pattern.path_ = *path_c;
  pattern.query_ = *query_c;
  pattern.fragment_ = *fragment_c;
  return pattern;
}

bool UrlPattern::matches(std::string_view url) const {
  const auto parts = parse_url(url);
  if (!parts) return false;
  return scheme_->matches(parts->scheme) && host_->matches(parts->host) && port_->matches(parts->port) &&
         path_->matches(parts->path) && query_->matches(parts->query) && fragment_->matches(parts->fragment);
}

// --- AccessAuthority ------------------------------------------------------------------------

std::string acl_refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string command_not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

namespace {

bool origin_admits(const CallerOrigin& origin, const fw::Caller& caller) {
  if (std::holds_alternative<LocalOrigin>(origin)) return caller.local;
  const auto& remote = std::get<RemoteOrigin>(origin);
  return !caller.local && remote.pattern && remote.pattern->matches(caller.url);
}

bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
  return std::ranges::any_of(patterns, [&](const LabelPattern& p) { return p.matches(label); });
}

// The plugin and command names of a plugin command: "plugin:" NAME ["|" COMMAND ["|" ...]].
struct PluginCall {
  std::string_view plugin;
  std::string_view command;
};

PluginCall split_plugin_call(std::string_view name) {
  name.remove_prefix(std::string_view("plugin:").size());
  const std::size_t bar = name.find('|');
  if (bar == std::string_view::npos) return {name, {}};
  std::string_view command = name.substr(bar + 1);
  return {name.substr(0, bar), command.substr(0, command.find('|'))};
}

}  // namespace

AccessAuthority::AccessAuthority(ManifestMap manifests, GrantTable table)
    : manifests_(std::move(manifests)),
      allowed_(std::move(table.allowed)),
      denied_(std::move(table.denied)),
      command_scopes_(std::move(table.command_scopes)),
      global_scopes_(std::move(table.global_scopes)),
      covers_own_commands_(table.covers_own_commands) {}

std::optional<std::vector<CommandGrant>> AccessAuthority::find_grants(std::string_view command,
                                                                      const fw::Caller& caller) const {
  if (const auto denied = denied_.find(command); denied != denied_.end()) {
    for (const auto& grant : denied->second)
      if (origin_admits(grant.origin, caller)) return std::nullopt;
  }
  const auto allowed = allowed_.find(command);
  if (allowed == allowed_.end()) return std::nullopt;
  std::vector<CommandGrant> found;
  for (const auto& grant : allowed->second) {
    if (!origin_admits(grant.origin, caller)) continue;
    if (any_matches(grant.webviews, caller.webview) || any_matches(grant.windows, caller.window))
      found.push_back(grant);
  }
  if (found.empty()) return std::nullopt;
  return found;
}

std::optional<std::string> AccessAuthority::authorize(std::string_view command, const fw::Caller& caller) const {
  const bool plugin_command = command.starts_with("plugin:");
  if (!plugin_command && !covers_own_commands_) {
    // The program's own commands serve its own pages only.
    if (caller.local) return std::nullopt;
    return acl_refusal_text(command);
  }
  if (find_grants(command, caller)) return std::nullopt;
  if (plugin_command) {
    const PluginCall call = split_plugin_call(command);
    if (call.plugin == reserved_channel_plugin && call.command == "fetch") return std::nullopt;
  }
  return acl_refusal_text(command);
}

std::shared_ptr<AccessAuthority> new_access_authority(ManifestMap manifests, GrantTable table) {
  return std::make_shared<AccessAuthority>(std::move(manifests), std::move(table));
}

}  // namespace velquin
