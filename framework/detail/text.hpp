// Fills "{}" places of a text in order (g++ 12 has no <format>). Internal to the framework.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace fw::detail {

inline void append_piece(std::string& out, std::string_view v) { out += v; }
inline void append_piece(std::string& out, const char* v) { out += v; }
inline void append_piece(std::string& out, const std::string& v) { out += v; }
inline void append_piece(std::string& out, char v) { out += v; }
inline void append_piece(std::string& out, bool v) { out += v ? "true" : "false"; }
template <class T>
  requires(std::is_arithmetic_v<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
void append_piece(std::string& out, T v) {
  out += std::to_string(v);
}

inline std::string textf(std::string_view pattern) { return std::string(pattern); }

template <class First, class... Rest>
std::string textf(std::string_view pattern, const First& first, const Rest&... rest) {
  auto at = pattern.find("{}");
  if (at == std::string_view::npos) return std::string(pattern);
  std::string out(pattern.substr(0, at));
  append_piece(out, first);
  out += textf(pattern.substr(at + 2), rest...);
  return out;
}

}  // namespace fw::detail
