// Linux file names are bytes; a page holds text. Paths travel to pages (drops, file and folder
// pickers) in a form every page can hold and hand back unchanged, and come back as the same bytes.
#pragma once

#include <string>
#include <string_view>

namespace fw {

// The page's form of a path. Where the bytes are UTF-8 they stay as they are; every byte that is
// not part of a well-formed sequence becomes the character U+EF00 + byte (U+EF80 to U+EFFF), and
// so does every byte of a character that already lies in that range, so that no two paths share
// a form. A name that is not UTF-8 therefore shows with one private-use character per odd byte.
std::string path_for_page(std::string_view bytes);

// The bytes of a path that a page handed back: the inverse of path_for_page, defined for any text.
std::string path_from_page(std::string_view text);

}  // namespace fw
