// The characters of the xor group that ignore bit 0: representation r gives the
// part size j the sign s_r(j) = (-1)^popcount(2r AND j). Every engine and the
// pairing read them from here.
#pragma once

#include <cstdint>

namespace nimparts {

// Parity of popcount((2r) AND j), with 2r formed in 32 bits: 1 means s_r(j) = -1
// (the pass of stride j is a difference pass for representation r).
inline int rep_parity(std::int32_t r, std::int32_t j) {
    const std::uint32_t doubled = 2u * static_cast<std::uint32_t>(r);
    return __builtin_parity(doubled & static_cast<std::uint32_t>(j));
}

}  // namespace nimparts
