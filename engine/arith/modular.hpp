// Residue arithmetic modulo PRIME, an odd prime below 2^31.
//
// The sum and difference run in the innermost loops of the series passes, so they
// are branch-free and never fail; the product and power are only used to normalize
// a full run and to test primality, and go through a 128-bit product.
#pragma once

#include <algorithm>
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

// Square-and-multiply from the low bit, on residues below 2^32, so that every
// product fits 64 bits. pow_mod(x, 0) is 1 for every x, 0 included.
inline std::uint64_t pow_mod(std::uint64_t base, std::uint64_t exponent, std::uint32_t prime) {
    std::uint64_t result = 1;
    base %= prime;
    while (exponent != 0) {
        if (exponent & 1u) result = result * base % prime;
        base = base * base % prime;
        exponent >>= 1;
    }
    return result;
}

// Products by a fixed factor w below an odd prime p, exact with two
// multiplications and no correction: with factor = ceil(w 2^64 / p), the low
// word of x factor is the fraction of x w / p in 64 bits, too large by less than
// x, and p times it has x w mod p as its high word, for every x below 2^32.
// Shoup's factor of a residue w: floor(w 2^32 / prime).
inline std::uint32_t shoup_factor(std::uint32_t w, std::uint32_t prime) {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(w) << 32) / prime);
}

inline std::uint64_t fraction_factor(std::uint32_t w, std::uint32_t prime) {
    if (w == 0) return 0;
    return static_cast<std::uint64_t>(((static_cast<uint128>(w) << 64) - 1) / prime + 1);
}

inline std::uint32_t fraction_product(std::uint32_t x, std::uint64_t factor, std::uint32_t prime) {
    const std::uint64_t fraction = static_cast<std::uint64_t>(x) * factor;
    return static_cast<std::uint32_t>((static_cast<uint128>(fraction) * prime) >> 64);
}

// Inverse by Fermat's little theorem: valid when prime is prime and does not divide value.
inline std::uint64_t inverse_mod(std::uint64_t value, std::uint32_t prime) {
    return pow_mod(value, static_cast<std::uint32_t>(prime - 2u), prime);
}

}  // namespace nimparts
