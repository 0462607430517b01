#include "json/read.hpp"

namespace velquin::json_read {

std::string too_deep_text() {
  return "syntax error while parsing value - nested deeper than " + std::to_string(max_depth) + " levels";
}

namespace detail {

nlohmann::detail::position_t opening_past(std::string_view text, std::size_t depth) {
  nlohmann::detail::position_t where;
  std::size_t level = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    // Counted as the library's reader counts what it has read, the opening bracket included.
    ++where.chars_read_total;
    ++where.chars_read_current_line;
    if (c == '\n') {
      ++where.lines_read;
      where.chars_read_current_line = 0;
    }
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++level > depth) return where;
        break;
      case ']':
      case '}':
        --level;
        break;
      default:
        break;
    }
  }
  return where;
}

}  // namespace detail
}  // namespace velquin::json_read
