// Taking a command's arguments out of its call, with the framework's two rejection texts:
// "command {command} missing required key {key}" and
// "invalid args `{key}` for command `{command}`: {reason}". No conversion is made: a number is no
// string, null is no string, "true" is no boolean, 5.0 and -1 are no unsigned integer.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "framework/command.hpp"

namespace fw {

// What the JSON reader says of a value of the wrong type: "invalid type: integer `5`, expected a
// string", "invalid value: integer `-1`, expected u64".
std::string type_mismatch(const Json& value, std::string_view expected);
std::string missing_key(std::string_view command, std::string_view key);
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);

template <class T>
struct ArgReader;  // std::string, bool, std::uint64_t, std::int64_t, double, std::vector<std::string>, Json

template <class T>
std::expected<T, std::string> arg(const CommandCall& call, std::string_view key) {
  auto it = call.args.is_object() ? call.args.find(key) : call.args.end();
  if (!call.args.is_object() || it == call.args.end()) return std::unexpected(missing_key(call.command, key));
  auto value = ArgReader<T>::read(*it);
  if (!value) return std::unexpected(invalid_args(call.command, key, value.error()));
  return value;
}

template <>
struct ArgReader<std::string> {
  static std::expected<std::string, std::string> read(const Json& v);
};
template <>
struct ArgReader<bool> {
  static std::expected<bool, std::string> read(const Json& v);
};
template <>
struct ArgReader<std::uint64_t> {
  static std::expected<std::uint64_t, std::string> read(const Json& v);
};
template <>
struct ArgReader<std::int64_t> {
  static std::expected<std::int64_t, std::string> read(const Json& v);
};
template <>
struct ArgReader<double> {
  static std::expected<double, std::string> read(const Json& v);
};
template <>
struct ArgReader<std::vector<std::string>> {
  static std::expected<std::vector<std::string>, std::string> read(const Json& v);
};
template <>
struct ArgReader<Json> {
  static std::expected<Json, std::string> read(const Json& v) { return v; }
};

}  // namespace fw
