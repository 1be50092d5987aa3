// Eight- and sixteen-lane forms of the Montgomery operations, for the AVX2 and
// AVX-512 kernels of the transforms and the reconstruction. Each form only for
// code compiled for its own target. The lanes are made where a kernel starts,
// from a Montgomery value: a transform prime's, or PRIME's own inside its Modulus.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "engine/arith/lanes.hpp"
#include "engine/arith/modulus.hpp"
#include "engine/arith/montgomery.hpp"

namespace nimparts::lanes {

struct MontgomeryLanes {
    __m256i modulus, neg_inverse;
};

__attribute__((target("avx2"), always_inline)) inline MontgomeryLanes lanes_of(const Montgomery& m) {
    return {_mm256_set1_epi32(static_cast<int>(m.modulus)),
            _mm256_set1_epi32(static_cast<int>(m.neg_inverse))};
}

__attribute__((target("avx2"), always_inline)) inline MontgomeryLanes lanes_of(const Modulus& m) {
    return lanes_of(m.montgomery);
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

// a - b + modulus, in [1, 2 modulus): not a residue, but a factor the Montgomery
// product takes as it is (any a below 2^32), which saves the difference's
// correction where a product follows.
__attribute__((target("avx2"), always_inline)) inline __m256i sub_lazy8(__m256i a, __m256i b,
                                                                       const MontgomeryLanes& l) {
    return _mm256_sub_epi32(_mm256_add_epi32(a, l.modulus), b);
}

// The odd lanes copied down into the even ones, where the 32-bit multiplier
// reads them. A one-source shuffle rather than a 64-bit shift: it issues on more
// of the vector units, and these kernels are bound by how many operations issue.
__attribute__((target("avx2"), always_inline)) inline __m256i odd_down8(__m256i x) {
    return _mm256_castps_si256(_mm256_movehdup_ps(_mm256_castsi256_ps(x)));
}

// t / 2^32 mod modulus in [0, modulus) for the 64-bit values t of the even and
// of the odd lanes, each below modulus 2^32: the odd results already sit in the
// upper halves where they belong.
__attribute__((target("avx2"), always_inline)) inline __m256i reduce_products8(__m256i t_even, __m256i t_odd,
                                                                              const MontgomeryLanes& l) {
    const __m256i s_even =
        _mm256_add_epi64(t_even, _mm256_mul_epu32(_mm256_mul_epu32(t_even, l.neg_inverse), l.modulus));
    const __m256i s_odd =
        _mm256_add_epi64(t_odd, _mm256_mul_epu32(_mm256_mul_epu32(t_odd, l.neg_inverse), l.modulus));
    return reduce_once(_mm256_blend_epi32(odd_down8(s_even), s_odd, 0xAA), l);
}

// a * b / 2^32 mod modulus in [0, modulus), for b < modulus: even and odd lanes
// are multiplied separately into 64-bit products.
__attribute__((target("avx2"), always_inline)) inline __m256i mul8(__m256i a, __m256i b, const MontgomeryLanes& l) {
    return reduce_products8(_mm256_mul_epu32(a, b), _mm256_mul_epu32(odd_down8(a), odd_down8(b)), l);
}

// (a b + c d) / 2^32 mod modulus, for b, d below the modulus and a, c below 2^31
// (residues): the two 64-bit products sum below 2^63, so one reduction serves both.
__attribute__((target("avx2"), always_inline)) inline __m256i mul2_8(__m256i a, __m256i b, __m256i c, __m256i d,
                                                                    const MontgomeryLanes& l) {
    return reduce_products8(_mm256_add_epi64(_mm256_mul_epu32(a, b), _mm256_mul_epu32(c, d)),
                            _mm256_add_epi64(_mm256_mul_epu32(odd_down8(a), odd_down8(b)),
                                             _mm256_mul_epu32(odd_down8(c), odd_down8(d))),
                            l);
}

struct MontgomeryLanes16 {
    __m512i modulus, neg_inverse;
};

__attribute__((target(NIMPARTS_AVX512_TARGET), always_inline)) inline MontgomeryLanes16 lanes16_of(const Montgomery& m) {
    return {_mm512_set1_epi32(static_cast<int>(m.modulus)),
            _mm512_set1_epi32(static_cast<int>(m.neg_inverse))};
}

__attribute__((target(NIMPARTS_AVX512_TARGET), always_inline)) inline MontgomeryLanes16 lanes16_of(const Modulus& m) {
    return lanes16_of(m.montgomery);
}

__attribute__((target(NIMPARTS_AVX512_TARGET), always_inline)) inline __m512i load16(const std::uint32_t* p) {
    return _mm512_loadu_si512(p);
}

__attribute__((target(NIMPARTS_AVX512_TARGET), always_inline)) inline void store16(std::uint32_t* p, __m512i v) {
    _mm512_storeu_si512(p, v);
}

__attribute__((target(NIMPARTS_AVX512_TARGET), always_inline)) inline __m512i reduce_once(__m512i x,
                                                                            const MontgomeryLanes16& l) {
    return _mm512_maskz_min_epu32(all_lanes16, x, _mm512_sub_epi32(x, l.modulus));
}

__attribute__((target(NIMPARTS_AVX512_TARGET), always_inline)) inline __m512i add16(__m512i a, __m512i b,
                                                                      const MontgomeryLanes16& l) {
    return add_mod16(a, b, l.modulus);
}

__attribute__((target(NIMPARTS_AVX512_TARGET), always_inline)) inline __m512i sub16(__m512i a, __m512i b,
                                                                      const MontgomeryLanes16& l) {
    return sub_mod16(a, b, l.modulus);
}

// As sub_lazy8.
__attribute__((target(NIMPARTS_AVX512_TARGET), always_inline)) inline __m512i sub_lazy16(__m512i a, __m512i b,
                                                                           const MontgomeryLanes16& l) {
    return _mm512_sub_epi32(_mm512_add_epi32(a, l.modulus), b);
}

// As odd_down8.
__attribute__((target(NIMPARTS_AVX512_TARGET), always_inline)) inline __m512i odd_down16(__m512i x) {
    return _mm512_castps_si512(_mm512_maskz_movehdup_ps(all_lanes16, _mm512_castsi512_ps(x)));
}

// As reduce_products8.
__attribute__((target(NIMPARTS_AVX512_TARGET), always_inline)) inline __m512i reduce_products16(__m512i t_even, __m512i t_odd,
                                                                                  const MontgomeryLanes16& l) {
    const __m512i q_even = _mm512_maskz_mul_epu32(all_lanes8, t_even, l.neg_inverse);
    const __m512i q_odd = _mm512_maskz_mul_epu32(all_lanes8, t_odd, l.neg_inverse);
    const __m512i s_even = _mm512_add_epi64(t_even, _mm512_maskz_mul_epu32(all_lanes8, q_even, l.modulus));
    const __m512i s_odd = _mm512_add_epi64(t_odd, _mm512_maskz_mul_epu32(all_lanes8, q_odd, l.modulus));
    return reduce_once(_mm512_mask_blend_epi32(0xAAAA, odd_down16(s_even), s_odd), l);
}

// As mul8, sixteen lanes.
__attribute__((target(NIMPARTS_AVX512_TARGET), always_inline)) inline __m512i mul16(__m512i a, __m512i b,
                                                                      const MontgomeryLanes16& l) {
    return reduce_products16(_mm512_maskz_mul_epu32(all_lanes8, a, b),
                             _mm512_maskz_mul_epu32(all_lanes8, odd_down16(a), odd_down16(b)), l);
}

// As mul2_8, sixteen lanes.
__attribute__((target(NIMPARTS_AVX512_TARGET), always_inline)) inline __m512i mul2_16(__m512i a, __m512i b, __m512i c, __m512i d,
                                                                        const MontgomeryLanes16& l) {
    return reduce_products16(_mm512_add_epi64(_mm512_maskz_mul_epu32(all_lanes8, a, b),
                                              _mm512_maskz_mul_epu32(all_lanes8, c, d)),
                             _mm512_add_epi64(_mm512_maskz_mul_epu32(all_lanes8, odd_down16(a), odd_down16(b)),
                                              _mm512_maskz_mul_epu32(all_lanes8, odd_down16(c), odd_down16(d))),
                             l);
}

}  // namespace nimparts::lanes
