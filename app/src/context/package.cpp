#include "context/package.hpp"

#include <algorithm>
#include <charconv>

namespace velquin {

namespace {

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view text, std::string_view what) {
  if (!is_numeric(text)) return std::unexpected("unexpected character in " + std::string(what) + " version number");
  if (text.size() > 1 && text.front() == '0') return std::unexpected("invalid leading zero in " + std::string(what) + " version number");
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    return std::unexpected("value of " + std::string(what) + " version number is larger than 64 bits hold");
  return value;
}

std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view text, bool numeric_rules,
                                                                       std::string_view what) {
  std::vector<std::string> identifiers;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (part.empty()) return std::unexpected("empty identifier segment in " + std::string(what));
    if (!std::ranges::all_of(part, is_identifier_char))
      return std::unexpected("unexpected character in " + std::string(what));
    if (numeric_rules && is_numeric(part) && part.size() > 1 && part.front() == '0')
      return std::unexpected("invalid leading zero in " + std::string(what) + " identifier");
    identifiers.emplace_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return identifiers;
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  if (text.empty()) return std::unexpected("empty string, expected a semver version");
  SemanticVersion version;
  std::string_view core = text;
  std::string_view build;
  std::string_view pre;
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    if (build.empty()) return std::unexpected("empty identifier segment in build metadata");
  }
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    if (pre.empty()) return std::unexpected("empty identifier segment in pre-release identifier");
  }
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  const char* names[] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.');
    const std::string_view number = i < 2 ? core.substr(0, dot) : core;
    if (i < 2 && dot == std::string_view::npos) return std::unexpected("unexpected end of input while parsing version");
    auto value = parse_number(number, names[i]);
    if (!value) return std::unexpected(value.error());
    *fields[i] = *value;
    if (i < 2) core.remove_prefix(dot + 1);
  }
  if (!pre.empty()) {
    auto identifiers = parse_identifiers(pre, true, "pre-release identifier");
    if (!identifiers) return std::unexpected(identifiers.error());
    version.pre_release = std::move(*identifiers);
  }
  if (!build.empty()) {
    auto identifiers = parse_identifiers(build, false, "build metadata");
    if (!identifiers) return std::unexpected(identifiers.error());
    version.build = std::move(*identifiers);
  }
  return version;
}

std::string to_string(const SemanticVersion& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  auto append = [&](char lead, const std::vector<std::string>& parts) {
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? lead : '.') + parts[i];
  };
  append('-', version.pre_release);
  append('+', version.build);
  return text;
}

std::expected<PackageRecord, std::string> build_package_record(std::string_view product_name,
                                                               std::string_view version_text) {
  auto version = parse_semantic_version(version_text);
  if (!version) return std::unexpected("invalid version \"" + std::string(version_text) + "\": " + version.error());
  return PackageRecord{
      std::string(product_name),
      std::move(*version),
      "Velquin",
      "Graphical user interface for upload and automated syncing of local data into Velquin Tessara",
      "velquin-uploader",
  };
}

}  // namespace velquin
