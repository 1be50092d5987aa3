// The top series' kernels at sixteen lanes (grouping.hpp): the factor passes of
// the character products and the Shoup sums of the terms, which with AVX2's
// kernels ran eight lanes wide on the AVX-512 path. What these do not take (a
// shift below sixteen, which a block would read inside itself, and the exact
// passes of C^2 and the half products, a few per cent of the work) stays with
// AVX2's table. The words where a block straddles the edge of a stretch are
// done by masked blocks, whose masked-off taps read nothing and add zero, so
// every word still gets exactly the terms the scalar form gives it.
#include <cstdint>

#include "engine/series/grouping.hpp"
#include "engine/arith/lanes.hpp"
#include "engine/arith/simd.hpp"

namespace nimparts {

namespace {

// The lanes of the block of words [low, low + 16) at or above `from`.
[[gnu::always_inline]] inline __mmask16 lanes_from(std::int64_t low, std::int64_t from) {
    const std::int64_t below = from - low;
    if (below <= 0) return all_lanes16;
    if (below >= 16) return 0;
    return static_cast<__mmask16>(0xFFFFu << below);
}

__attribute__((target(NIMPARTS_AVX512_TARGET), always_inline)) inline __m512i tap16(__m512i v, const std::uint32_t* at,
                                                                                  bool negative, __m512i prime) {
    const __m512i y = _mm512_loadu_si512(at);
    return negative ? sub_mod16(v, y, prime) : add_mod16(v, y, prime);
}

__attribute__((target(NIMPARTS_AVX512_TARGET), always_inline)) inline __m512i masked_tap16(__m512i v, __mmask16 lanes,
                                                                                         const std::uint32_t* at,
                                                                                         bool negative, __m512i prime) {
    const __m512i y = _mm512_maskz_loadu_epi32(lanes, at);
    return negative ? sub_mod16(v, y, prime) : add_mod16(v, y, prime);
}

// In place from the top down, as the AVX2 form: a block of sixteen reads only
// words at least `shift` >= 16 below it, which the pass has not reached yet.
__attribute__((target(NIMPARTS_AVX512_TARGET))) void factor_pass_avx512(std::uint32_t* a, std::int64_t shift,
                                                                        std::int64_t degree, bool negative,
                                                                        const Modulus& modulus) {
    const std::uint32_t p = modulus.prime;
    if (shift < 16) return group_avx2_kernels().factor_pass(a, shift, degree, negative, modulus);
    const __m512i prime = _mm512_set1_epi32(static_cast<int>(p));
    std::int64_t end = degree + 1;  // words [shift, end) are still to do
    for (; end - 16 >= shift; end -= 16) {
        std::uint32_t* at = a + end - 16;
        _mm512_storeu_si512(at, tap16(_mm512_loadu_si512(at), at - shift, negative, prime));
    }
    if (end > shift) {
        // The last words, fewer than sixteen, as the low lanes of one block.
        const auto lanes = static_cast<__mmask16>((1u << (end - shift)) - 1);
        std::uint32_t* at = a + shift;
        const __m512i v = masked_tap16(_mm512_maskz_loadu_epi32(lanes, at), lanes, a, negative, prime);
        _mm512_mask_storeu_epi32(at, lanes, v);
    }
}

// The two factors of one bit, (1 + e x^s1)(1 + e x^s2), s1 <= s2, as one pass
// from the top down: whole blocks inside each stretch (three taps above
// s1 + s2, two above s2, one above s1), masked blocks across their edges.
__attribute__((target(NIMPARTS_AVX512_TARGET))) void factor_pair_pass_avx512(std::uint32_t* a, std::int64_t s1,
                                                                             std::int64_t s2, std::int64_t degree,
                                                                             bool negative, const Modulus& modulus) {
    const std::uint32_t p = modulus.prime;
    if (s1 < 16) return group_avx2_kernels().factor_pair_pass(a, s1, s2, degree, negative, modulus);
    const __m512i prime = _mm512_set1_epi32(static_cast<int>(p));
    const std::int64_t s12 = s1 + s2;
    // Blocks [low, low + 16) from the top; the last may reach below s1 (never
    // below word 1, since s1 >= 16), where the store leaves the words as they are.
    for (std::int64_t low = degree + 1 - 16; low + 16 > s1; low -= 16) {
        std::uint32_t* at = a + low;
        __m512i v = _mm512_loadu_si512(at);
        if (low >= s12) {
            v = tap16(v, at - s1, negative, prime);
            v = tap16(v, at - s2, negative, prime);
            _mm512_storeu_si512(at, tap16(v, at - s12, false, prime));
        } else if (low >= s2 && low + 16 <= s12) {
            v = tap16(v, at - s1, negative, prime);
            _mm512_storeu_si512(at, tap16(v, at - s2, negative, prime));
        } else if (low >= s1 && low + 16 <= s2) {
            _mm512_storeu_si512(at, tap16(v, at - s1, negative, prime));
        } else {
            const __mmask16 one = lanes_from(low, s1), two = lanes_from(low, s2), three = lanes_from(low, s12);
            v = masked_tap16(v, one, at - s1, negative, prime);
            v = masked_tap16(v, two, at - s2, negative, prime);
            v = masked_tap16(v, three, at - s12, false, prime);
            _mm512_mask_storeu_epi32(at, one, v);
        }
    }
}

// out += c in by Shoup products (group_kernels.cpp's scalar form), sixteen words at a
// time, the last fewer than sixteen as a masked block.
__attribute__((target(NIMPARTS_AVX512_TARGET), always_inline)) inline __m512i shoup_add16(__m512i sum, __m512i x,
                                                                                        __m512i factor,
                                                                                        __m512i quotient,
                                                                                        __m512i prime) {
    // The high words of x c' in every lane: the even lanes' shifted down, the
    // odd lanes' already in place.
    const __m512i even = _mm512_maskz_srli_epi64(all_lanes8, _mm512_maskz_mul_epu32(all_lanes8, x, quotient), 32);
    const __m512i odd = _mm512_maskz_mul_epu32(all_lanes8, _mm512_maskz_srli_epi64(all_lanes8, x, 32), quotient);
    const __m512i q = _mm512_mask_blend_epi32(0xAAAA, even, odd);
    __m512i r = _mm512_sub_epi32(_mm512_mullo_epi32(x, factor), _mm512_mullo_epi32(q, prime));
    r = _mm512_maskz_min_epu32(all_lanes16, r, _mm512_sub_epi32(r, prime));
    return add_mod16(sum, r, prime);
}

__attribute__((target(NIMPARTS_AVX512_TARGET))) void mul_add_residues_avx512(std::uint32_t* __restrict out,
                                                                             const std::uint32_t* __restrict in,
                                                                             std::int64_t count, std::uint32_t c,
                                                                             std::uint32_t shoup, const Modulus& modulus) {
    const std::uint32_t p = modulus.prime;
    const __m512i factor = _mm512_set1_epi32(static_cast<int>(c)), quotient = _mm512_set1_epi32(static_cast<int>(shoup));
    const __m512i prime = _mm512_set1_epi32(static_cast<int>(p));
    std::int64_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m512i x = _mm512_loadu_si512(in + i);
        _mm512_storeu_si512(out + i, shoup_add16(_mm512_loadu_si512(out + i), x, factor, quotient, prime));
    }
    if (i < count) {
        const auto lanes = static_cast<__mmask16>((1u << (count - i)) - 1);
        const __m512i x = _mm512_maskz_loadu_epi32(lanes, in + i);
        const __m512i sum = shoup_add16(_mm512_maskz_loadu_epi32(lanes, out + i), x, factor, quotient, prime);
        _mm512_mask_storeu_epi32(out + i, lanes, sum);
    }
}

}  // namespace

const GroupKernels& group_avx512_kernels() {
    static const GroupKernels kernels = [] {
        GroupKernels sixteen = group_avx2_kernels();
        sixteen.factor_pass = factor_pass_avx512;
        sixteen.factor_pair_pass = factor_pair_pass_avx512;
        sixteen.mul_add_residues = mul_add_residues_avx512;
        return sixteen;
    }();
    return kernels;
}

}  // namespace nimparts
