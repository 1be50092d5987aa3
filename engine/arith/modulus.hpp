// PRIME and every constant derived from it, made once per prime where the sweep
// prepares that prime's engine (in the spirit of FLINT's nmod_t) and passed as
// one value to everything that works modulo PRIME: Barrett's constant for the
// loops that reduce 64-bit and 128-bit sums of products, and the Montgomery
// constants for the lanes that multiply by weights. The vector forms (PRIME
// broadcast, the Montgomery constants in lanes) are made from it where a kernel
// starts (lanes.hpp, montgomery_lanes.hpp): no table or kernel keeps a constant
// of PRIME beside it.
#pragma once

#include <algorithm>
#include <cstdint>

#include "engine/arith/modular.hpp"
#include "engine/arith/montgomery.hpp"

namespace nimparts {

struct Modulus {
    std::uint32_t prime = 0;
    std::uint64_t barrett = 0;  // floor((2^64 - 1) / prime)
    std::uint32_t two64 = 0;    // 2^64 mod prime
    Montgomery montgomery;      // modulo prime

    // With barrett = floor(2^64 / prime) (prime odd) the estimated quotient is
    // floor(x/prime - x e / (prime 2^64)) for some e < prime, so at most one
    // short: one correction, as a minimum (a conditional move; GCC makes a
    // branch of the plain conditional, mispredicted as often as not). These
    // reductions sit on the exponential's chain from one coefficient to the next.
    std::uint32_t reduce(std::uint64_t x) const {
        const std::uint64_t q = static_cast<std::uint64_t>((static_cast<uint128>(x) * barrett) >> 64);
        const std::uint64_t r = x - q * prime;
        return static_cast<std::uint32_t>(std::min(r, r - prime));  // r - prime wraps when r < prime
    }

    std::uint32_t reduce_wide(uint128 x) const {
        const auto high = static_cast<std::uint64_t>(x >> 64);
        const auto low = static_cast<std::uint64_t>(x);
        // Sums of products of residues have a small high word: one reduction of
        // low + high * (2^64 mod prime), unless that addition wraps.
        if (high < (std::uint64_t{1} << 32)) {
            const std::uint64_t folded = low + high * two64;
            if (folded >= low) return reduce(folded);
            return reduce(static_cast<std::uint64_t>(reduce(folded)) + two64);
        }
        return reduce(static_cast<std::uint64_t>(reduce(low)) + reduce(static_cast<std::uint64_t>(reduce(high)) * two64));
    }
};

// For an odd prime below 2^31.
inline Modulus make_modulus(std::uint32_t prime) {
    Modulus modulus;
    modulus.prime = prime;
    modulus.barrett = ~std::uint64_t{0} / prime;
    modulus.two64 = static_cast<std::uint32_t>((static_cast<uint128>(1) << 64) % prime);
    modulus.montgomery = Montgomery::make(prime);
    return modulus;
}

}  // namespace nimparts
