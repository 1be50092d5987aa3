// Lane-wise residue sum and difference for eight and sixteen 32-bit lanes.
//
// Each is one add or subtract, one correction against the broadcast modulus and an
// unsigned minimum: the wrapped candidate is always the larger one, so the minimum
// picks the residue without a compare. They agree with add_mod and sub_mod lane by
// lane for PRIME <= 2^31. The functions carry their own target attributes and are
// only to be called from code compiled for the same target.
#pragma once

#include "engine/arith/modulus.hpp"
#include "engine/arith/simd.hpp"

namespace nimparts {

// PRIME in every lane, made where a kernel starts: one broadcast per call.
__attribute__((target("avx2"), always_inline)) inline __m256i prime_lanes8(const Modulus& modulus) {
    return _mm256_set1_epi32(static_cast<int>(modulus.prime));
}

__attribute__((target("avx2"), always_inline)) inline __m256i add_mod8(__m256i a, __m256i b,
                                                                     __m256i p8) {
    const __m256i sum = _mm256_add_epi32(a, b);
    return _mm256_min_epu32(sum, _mm256_sub_epi32(sum, p8));
}

__attribute__((target("avx2"), always_inline)) inline __m256i sub_mod8(__m256i a, __m256i b,
                                                                     __m256i p8) {
    const __m256i difference = _mm256_sub_epi32(a, b);
    return _mm256_min_epu32(difference, _mm256_add_epi32(difference, p8));
}

// The all-lanes masks spell the plain forms (a minimum, a 64-bit product or
// shift) in a way that GCC 12 does not misreport as reading the unmasked
// forms' undefined source register.
inline constexpr __mmask16 all_lanes16 = 0xFFFF;
inline constexpr __mmask8 all_lanes8 = 0xFF;

__attribute__((target(NIMPARTS_AVX512_TARGET), always_inline)) inline __m512i prime_lanes16(const Modulus& modulus) {
    return _mm512_set1_epi32(static_cast<int>(modulus.prime));
}

__attribute__((target(NIMPARTS_AVX512_TARGET), always_inline)) inline __m512i add_mod16(__m512i a, __m512i b,
                                                                         __m512i p16) {
    const __m512i sum = _mm512_add_epi32(a, b);
    return _mm512_maskz_min_epu32(all_lanes16, sum, _mm512_sub_epi32(sum, p16));
}

__attribute__((target(NIMPARTS_AVX512_TARGET), always_inline)) inline __m512i sub_mod16(__m512i a, __m512i b,
                                                                         __m512i p16) {
    const __m512i difference = _mm512_sub_epi32(a, b);
    return _mm512_maskz_min_epu32(all_lanes16, difference, _mm512_add_epi32(difference, p16));
}

}  // namespace nimparts
