// Text helpers that the route gate, the URL round trip and the route search read paths with, so that
// all three fold case and cut segments alike; and the refusal both checks give.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/error.hpp"

namespace velquin::mcp {

// ASCII letters only: a path's other bytes stay as they are.
inline std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The text cut at every separator, empty segments included.
inline std::vector<std::string_view> split_segments(std::string_view text, char separator = '/') {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    const auto slash = text.find(separator, start);
    if (slash == std::string_view::npos) {
      segments.push_back(text.substr(start));
      return segments;
    }
    segments.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

// "." or "..", also written with "%2e" in any letter case.
inline bool is_dot_segment(std::string_view segment) {
  const std::string lower = ascii_lower(segment);
  std::string folded;
  for (std::size_t i = 0; i < lower.size();) {
    if (lower.compare(i, 3, "%2e") == 0) {
      folded += '.';
      i += 3;
    } else {
      folded += lower[i++];
    }
  }
  return folded == "." || folded == "..";
}

// A NOT_ALLOWED error with its hint: nothing was sent.
inline McpError route_refusal(std::string message, std::string hint) {
  return with_hint(new_mcp_error(ErrorKind::NOT_ALLOWED, std::move(message)), std::move(hint));
}

}  // namespace velquin::mcp
