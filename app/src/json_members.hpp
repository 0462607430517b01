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

// The value, or null when it is absent.
template <class T>
nlohmann::ordered_json json_or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace velquin
