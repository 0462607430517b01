// Counter arithmetic that stops at the ends of the unsigned 64-bit range instead of wrapping.
#pragma once

#include <cstdint>

namespace velquin {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace velquin
