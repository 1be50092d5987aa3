// Eight-lane forms of the Montgomery operations, for the AVX2 kernels of the
// transforms and the reconstruction. Only for code compiled for AVX2.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "engine/lanes.hpp"
#include "engine/montgomery.hpp"

namespace nimparts::lanes {

struct MontgomeryLanes {
    __m256i modulus, neg_inverse;
};

__attribute__((target("avx2"), always_inline)) inline MontgomeryLanes lanes_of(const Montgomery& m) {
    return {_mm256_set1_epi32(static_cast<int>(m.modulus)),
            _mm256_set1_epi32(static_cast<int>(m.neg_inverse))};
}

__attribute__((target("avx2"), always_inline)) inline __m256i load8(const std::uint32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"), always_inline)) inline void store8(std::uint32_t* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// x - modulus where x >= modulus (x < 2^32): the wrapped difference is the larger.
__attribute__((target("avx2"), always_inline)) inline __m256i reduce_once(__m256i x, const MontgomeryLanes& l) {
    return _mm256_min_epu32(x, _mm256_sub_epi32(x, l.modulus));
}

// The residue sum and difference of lanes.hpp, with this modulus.
__attribute__((target("avx2"), always_inline)) inline __m256i add8(__m256i a, __m256i b, const MontgomeryLanes& l) {
    return add_mod8(a, b, l.modulus);
}

__attribute__((target("avx2"), always_inline)) inline __m256i sub8(__m256i a, __m256i b, const MontgomeryLanes& l) {
    return sub_mod8(a, b, l.modulus);
}

// a * b / 2^32 mod modulus in [0, modulus), for b < modulus: even and odd lanes
// are multiplied separately into 64-bit products, and the odd results already sit
// in the upper halves where they belong.
__attribute__((target("avx2"), always_inline)) inline __m256i mul8(__m256i a, __m256i b, const MontgomeryLanes& l) {
    const __m256i t_even = _mm256_mul_epu32(a, b);
    const __m256i t_odd = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
    const __m256i s_even =
        _mm256_add_epi64(t_even, _mm256_mul_epu32(_mm256_mul_epu32(t_even, l.neg_inverse), l.modulus));
    const __m256i s_odd =
        _mm256_add_epi64(t_odd, _mm256_mul_epu32(_mm256_mul_epu32(t_odd, l.neg_inverse), l.modulus));
    return reduce_once(_mm256_blend_epi32(_mm256_srli_epi64(s_even, 32), s_odd, 0xAA), l);
}

}  // namespace nimparts::lanes
