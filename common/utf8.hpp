// UTF-8 checks shared by both programs: files and pipes deliver bytes, and the texts the system
// reads from them must be UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace velquin::utf8 {

// True when every byte sequence is well-formed UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
bool is_valid(std::string_view bytes);

// The bytes as text, each maximal ill-formed subsequence replaced by one U+FFFD.
std::string lossy(std::string_view bytes);

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without White_Space characters at either end. Expects valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace velquin::utf8
