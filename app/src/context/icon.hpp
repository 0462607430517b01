// The program's mark: the default window icon (32 x 32 RGBA, kept in the program's constant data)
// and the same picture as a 512 x 512 PNG for the windows' own icon.
#pragma once

#include <cstdint>
#include <span>

namespace velquin {

struct WindowIcon {
  std::span<const std::uint8_t> pixels;  // RGBA rows, top row first; width * height * 4 bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Borrows the constant pixels; nothing is copied.
WindowIcon default_window_icon();

// The mark at 512 x 512, PNG-encoded.
std::span<const std::uint8_t> app_icon_png();

}  // namespace velquin
