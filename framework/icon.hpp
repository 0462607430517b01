// Window icons from PNG images compiled into the program.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "framework/window.hpp"

namespace fw {

// Decodes a PNG image into RGBA pixels (an image without alpha gets an opaque one).
std::expected<Icon, std::string> decode_png(std::span<const std::uint8_t> png);

}  // namespace fw
