// Records of optional texts read from a JSON object, as Tessara's answers and the key's claims are.
#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velquin {

// The named members of the JSON object `text`, in the order of `names`: a missing member or null
// gives none; a member that is not a string, or a named member given twice, fails with the reader's
// description. Other members are skipped.
std::expected<std::vector<std::optional<std::string>>, std::string> read_text_members(
    std::string_view text, std::initializer_list<std::string_view> names);

}  // namespace velquin
