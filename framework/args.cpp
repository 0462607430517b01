#include "framework/args.hpp"

#include "framework/detail/text.hpp"

namespace fw {
using detail::textf;

namespace {

// How the value is named in a mismatch, in the manner of the JSON reader's messages.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return textf("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return textf("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return textf("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      std::string text = v.dump();
      if (text.find_first_of(".eE") == std::string::npos) text += ".0";
      return textf("floating point `{}`", text);
    }
    case Json::value_t::string: return textf("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return textf("invalid type: {}, expected {}", describe(v), expected);
}

}  // namespace

std::string type_mismatch(const Json& value, std::string_view expected) { return invalid_type(value, expected); }

std::string missing_key(std::string_view command, std::string_view key) {
  return textf("command {} missing required key {}", command, key);
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return textf("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::expected<std::string, std::string> ArgReader<std::string>::read(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<bool, std::string> ArgReader<bool>::read(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

std::expected<std::uint64_t, std::string> ArgReader<std::uint64_t>::read(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  if (v.is_number_integer())
    return std::unexpected(textf("invalid value: {}, expected u64", describe(v)));
  return std::unexpected(invalid_type(v, "u64"));
}

std::expected<std::int64_t, std::string> ArgReader<std::int64_t>::read(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return std::unexpected(textf("invalid value: {}, expected i64", describe(v)));
  }
  return std::unexpected(invalid_type(v, "i64"));
}

std::expected<double, std::string> ArgReader<double>::read(const Json& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

std::expected<std::vector<std::string>, std::string> ArgReader<std::vector<std::string>>::read(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return std::unexpected(invalid_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace fw
