// The package record: name, parsed version and the fixed texts of the package.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velquin {

// major.minor.patch[-pre.release][+build.metadata]
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  bool operator==(const SemanticVersion&) const = default;
};

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);
std::string to_string(const SemanticVersion& version);

struct PackageRecord {
  std::string name;
  SemanticVersion version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// The record of this build, with its version parsed from `version_text`.
std::expected<PackageRecord, std::string> build_package_record(std::string_view product_name,
                                                               std::string_view version_text);

}  // namespace velquin
