// Montgomery arithmetic modulo an odd 32-bit modulus below 2^31, with R = 2^32.
//
// Used by the number-theoretic transforms and the reconstruction of residues from
// them: a product costs three 32x32 multiplications and no division, and the
// same steps run eight or sixteen lanes at a time in the vector kernels.
#pragma once

#include <cstdint>

#include "engine/arith/modular.hpp"

namespace nimparts {

struct Montgomery {
    std::uint32_t modulus = 0;
    std::uint32_t neg_inverse = 0;  // -modulus^-1 mod 2^32
    std::uint32_t r_squared = 0;    // 2^64 mod modulus

    static Montgomery make(std::uint32_t modulus) {
        Montgomery m;
        m.modulus = modulus;
        std::uint32_t inverse = modulus;  // Newton's iteration for modulus^-1 mod 2^32
        for (int i = 0; i < 5; ++i) inverse *= 2u - modulus * inverse;
        m.neg_inverse = 0u - inverse;
        const std::uint64_t r = (std::uint64_t{1} << 32) % modulus;
        m.r_squared = static_cast<std::uint32_t>(r * r % modulus);
        return m;
    }

    // t / 2^32 mod modulus, in [0, 2 modulus), for t < modulus * 2^32.
    std::uint32_t reduce_lazy(std::uint64_t t) const {
        const std::uint32_t q = static_cast<std::uint32_t>(t) * neg_inverse;
        return static_cast<std::uint32_t>((t + static_cast<std::uint64_t>(q) * modulus) >> 32);
    }
    std::uint32_t reduce(std::uint64_t t) const {
        const std::uint32_t u = reduce_lazy(t);
        return u >= modulus ? u - modulus : u;
    }
    // a * b / 2^32 mod modulus, for a < 2^32 and b < modulus.
    std::uint32_t mul(std::uint32_t a, std::uint32_t b) const {
        return reduce(static_cast<std::uint64_t>(a) * b);
    }
    // x * 2^32 mod modulus: the Montgomery form of x (any 32-bit x).
    std::uint32_t to_form(std::uint32_t x) const { return mul(x, r_squared); }
    // The factor that divides by x (x invertible) through one Montgomery product
    // while also undoing that product's 2^-32: x^-1 * 2^64 mod modulus. It folds a
    // transform's length into one factor, or into the result.
    std::uint32_t product_divisor(std::uint32_t x) const { return to_form(to_form(power(x, modulus - 2))); }
    std::uint32_t add(std::uint32_t a, std::uint32_t b) const {
        const std::uint32_t s = a + b;
        return s >= modulus ? s - modulus : s;
    }
    std::uint32_t sub(std::uint32_t a, std::uint32_t b) const {
        return a >= b ? a - b : a + modulus - b;
    }
    // base^exponent mod modulus, in ordinary form.
    std::uint32_t power(std::uint32_t base, std::uint64_t exponent) const {
        return static_cast<std::uint32_t>(pow_mod(base, exponent, modulus));
    }
};

}  // namespace nimparts
