// Byte texts read from files and paths, as UTF-8 (the checks both programs share).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace velquin {

inline bool is_valid_utf8(std::string_view s) { return utf8::is_valid(s); }

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
inline std::string lossy_utf8(std::string_view s) { return utf8::lossy(s); }

// A path as display text: its bytes, invalid sequences replaced by U+FFFD.
inline std::string display_path(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

// Trims characters with the Unicode White_Space property from both ends.
inline std::string_view trim_unicode_whitespace(std::string_view s) { return utf8::trim_white_space(s); }

}  // namespace velquin
