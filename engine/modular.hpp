// Residue arithmetic modulo PRIME, an odd prime below 2^31.
//
// The sum and difference run in the innermost loops of the series passes, so they
// are branch-free and never fail; the product and power are only used to normalize
// a full run and to test primality, and go through a 128-bit product.
#pragma once

#include <cstdint>

namespace nimparts {

__extension__ using uint128 = unsigned __int128;

// Exact while a + b cannot wrap, i.e. for PRIME <= 2^31.
inline std::uint32_t add_mod(std::uint32_t a, std::uint32_t b, std::uint32_t prime) {
    const std::uint32_t sum = a + b;
    return sum - (sum >= prime ? prime : 0u);
}

inline std::uint32_t sub_mod(std::uint32_t a, std::uint32_t b, std::uint32_t prime) {
    return a - b + (a < b ? prime : 0u);
}

inline std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b, std::uint32_t prime) {
    return static_cast<std::uint64_t>(static_cast<uint128>(a) * b % prime);
}

// Square-and-multiply from the low bit; the base needs no reduction first because
// every product is formed in 128 bits. pow_mod(x, 0) is 1 for every x, 0 included.
inline std::uint64_t pow_mod(std::uint64_t base, std::uint64_t exponent, std::uint32_t prime) {
    std::uint64_t result = 1;
    while (exponent != 0) {
        if (exponent & 1u) result = mul_mod(result, base, prime);
        base = mul_mod(base, base, prime);
        exponent >>= 1;
    }
    return result;
}

// Inverse by Fermat's little theorem: valid when prime is prime and does not divide value.
inline std::uint64_t inverse_mod(std::uint64_t value, std::uint32_t prime) {
    return pow_mod(value, static_cast<std::uint32_t>(prime - 2u), prime);
}

}  // namespace nimparts
