// Optional members of JSON records: read from Tessara's answers and the key's claims, and written
// into the program's own records (an absent value is written as null).
#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velquin {

// The named members of the JSON object `text`, in the order of `names`: a missing member or null
// gives none; a member that is not a string, or a named member given twice, fails with the reader's
// description. Other members are skipped.
std::expected<std::vector<std::optional<std::string>>, std::string> read_text_members(
    std::string_view text, std::initializer_list<std::string_view> names);

}  // namespace velquin

namespace nlohmann {

// Optional members of the program's records: an absent value is written as null, and null is read
// as an absent value.
template <class T>
struct adl_serializer<std::optional<T>> {
  template <class Json>
  static void to_json(Json& json, const std::optional<T>& value) {
    if (value) {
      json = *value;
    } else {
      json = nullptr;
    }
  }
  template <class Json>
  static void from_json(const Json& json, std::optional<T>& value) {
    if (json.is_null()) {
      value.reset();
    } else {
      value = json.template get<T>();
    }
  }
};

}  // namespace nlohmann
