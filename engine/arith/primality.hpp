// Deterministic primality test for 32-bit values, used to validate PRIME.
//
// Miller-Rabin with the bases 2, 3, 5, 7 and 11 has no strong pseudoprime below
// 2,152,302,898,747, so it is exact for every unsigned 32-bit value (the first
// four bases alone fail at 3,215,031,751).
#pragma once

#include <cstdint>

#include "engine/arith/modular.hpp"

namespace nimparts {

inline bool is_prime_u32(std::uint32_t n) {
    if (n < 2) return false;
    for (std::uint32_t small : {2u, 3u, 5u, 7u, 11u}) {
        if (n == small) return true;
        if (n % small == 0) return false;
    }
    std::uint32_t odd_part = n - 1;
    int twos = 0;
    while ((odd_part & 1u) == 0) {
        odd_part >>= 1;
        ++twos;
    }
    for (std::uint32_t base : {2u, 3u, 5u, 7u, 11u}) {
        std::uint64_t x = pow_mod(base, odd_part, n);
        if (x == 1 || x == n - 1) continue;
        bool witness = true;
        for (int i = 1; i < twos && witness; ++i) {
            x = mul_mod(x, x, n);
            if (x == n - 1) witness = false;
        }
        if (witness) return false;
    }
    return true;
}

}  // namespace nimparts
