#include "json_members.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "json/read.hpp"

namespace velquin {

std::expected<std::vector<std::optional<std::string>>, std::string> read_text_members(
    std::string_view text, std::initializer_list<std::string_view> names) {
  using nlohmann::json;
  const auto named = [&](const std::string& key) { return std::ranges::find(names, key) != names.end(); };
  // The parsed object keeps one value per key, so a repeated member is caught while parsing.
  std::set<std::string> seen;
  std::optional<std::string> repeated;
  json value;
  try {
    value = json_read::parse<json>(text, [&](int depth, json::parse_event_t event, json& parsed) {
      if (depth == 1 && event == json::parse_event_t::key) {
        const auto& key = parsed.get_ref<const std::string&>();
        if (named(key) && !seen.insert(key).second && !repeated) repeated = key;
      }
      return true;
    });
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!value.is_object()) return std::unexpected("expected a JSON object, found " + std::string(value.type_name()));
  if (repeated) return std::unexpected("duplicate field `" + *repeated + "`");
  std::vector<std::optional<std::string>> texts;
  for (const auto name : names) {
    const auto member = value.find(name);
    if (member == value.end() || member->is_null()) {
      texts.emplace_back();
    } else if (member->is_string()) {
      texts.emplace_back(member->get<std::string>());
    } else {
      return std::unexpected("invalid type for `" + std::string(name) + "`: expected a string, found " +
                             std::string(member->type_name()));
    }
  }
  return texts;
}

}  // namespace velquin
