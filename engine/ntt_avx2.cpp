// The AVX2 kernels of the transforms: eight 32-bit lanes.
#include <immintrin.h>

#include <algorithm>

#include "engine/modular.hpp"
#include "engine/montgomery_lanes.hpp"
#include "engine/ntt_kernels.hpp"

namespace nimparts {

namespace {

using namespace lanes;

// One decimation-in-frequency level: the sum stays in the lower half of a block, and the
// difference times its twiddle goes to the upper half. There is no scalar tail, so len must be a
// multiple of 8; the minimum of 8 in the kernel table below keeps shorter levels away.
__attribute__((target("avx2"))) void forward_avx2_level(std::uint32_t* a, std::size_t n,
                                                        std::size_t len, const std::uint32_t* w,
                                                        const Montgomery& mont) {
    const MontgomeryLanes l = lanes_of(mont);
    for (std::size_t s = 0; s < n; s += 2 * len) {
        for (std::size_t j = 0; j < len; j += 8) {
            const __m256i u = load8(a + s + j), v = load8(a + s + j + len);
            store8(a + s + j, add8(u, v, l));
            // The twiddle is passed second because that is the operand mul8 needs below the
            // modulus.
            store8(a + s + j + len, mul8(sub8(u, v, l), load8(w + j), l));
        }
    }
}

// Mirror of the forward level: the twiddle comes before the butterfly, so a forward pair is turned
// back into 2u and 2v. Nothing here halves, so an inverse transform of n words leaves a factor n
// for the caller to divide out.
__attribute__((target("avx2"))) void inverse_avx2_level(std::uint32_t* a, std::size_t n,
                                                        std::size_t len, const std::uint32_t* w,
                                                        const Montgomery& mont) {
    const MontgomeryLanes l = lanes_of(mont);
    for (std::size_t s = 0; s < n; s += 2 * len) {
        for (std::size_t j = 0; j < len; j += 8) {
            const __m256i u = load8(a + s + j), v = mul8(load8(a + s + j + len), load8(w + j), l);
            store8(a + s + j, add8(u, v, l));
            store8(a + s + j + len, sub8(u, v, l));
        }
    }
}

// The three levels of half-length 4, 2 and 1 in registers, on pairs of
// eight-word chunks. The layouts: U/V hold words 0..3 / 4..7 of both chunks, P/Q
// words {0,1,4,5} / {2,3,6,7}; the half-length-1 butterfly has twiddle 1 and pairs
// adjacent lanes.
__attribute__((target("avx2"), always_inline)) inline __m256i adjacent_butterfly(__m256i x, const MontgomeryLanes& l) {
    const __m256i swapped = _mm256_shuffle_epi32(x, 0xB1);
    // In the odd lanes swapped - x is the even word minus the odd one, so a pair (a, b) becomes (a
    // + b, a - b): with modulus 17, (3, 5) gives (8, 15).
    return _mm256_blend_epi32(add8(x, swapped, l), sub8(swapped, x, l), 0xAA);
}

// Row `row` of a table's repeated twiddles (half-length 16 >> row), eight lanes.
__attribute__((target("avx2"), always_inline)) inline __m256i lane_row8(const std::uint32_t* rows, int row) {
    // Rows lie 16 words apart; the first eight suffice here because the twiddles repeat with
    // period 4 in row 2 and period 2 in row 3.
    return load8(rows + 16 * row);
}

// n must be a multiple of 16, since a round loads and stores two whole chunks.
__attribute__((target("avx2"))) void forward_avx2_last_levels(std::uint32_t* a, std::size_t n,
                                                              const std::uint32_t* rows,
                                                              const Montgomery& mont) {
    const MontgomeryLanes l = lanes_of(mont);
    const __m256i w4 = lane_row8(rows, 2), w2 = lane_row8(rows, 3);
    for (std::size_t i = 0; i < n; i += 16) {
        const __m256i x = load8(a + i), y = load8(a + i + 8);
        // Words 0..3 and 8..11 go to u, 4..7 and 12..15 to v, so partners at distance 4 share a
        // lane.
        const __m256i u = _mm256_permute2x128_si256(x, y, 0x20), v = _mm256_permute2x128_si256(x, y, 0x31);
        const __m256i u1 = add8(u, v, l), v1 = mul8(sub8(u, v, l), w4, l);
        const __m256i p = _mm256_unpacklo_epi64(u1, v1), q = _mm256_unpackhi_epi64(u1, v1);
        const __m256i p1 = adjacent_butterfly(add8(p, q, l), l);
        const __m256i q1 = adjacent_butterfly(mul8(sub8(p, q, l), w2, l), l);
        // This gives words 0..3, 8..11 in lo and 4..7, 12..15 in hi; stored without the permutes
        // below, the two middle groups would change places.
        const __m256i lo = _mm256_unpacklo_epi64(p1, q1), hi = _mm256_unpackhi_epi64(p1, q1);
        store8(a + i, _mm256_permute2x128_si256(lo, hi, 0x20));
        store8(a + i + 8, _mm256_permute2x128_si256(lo, hi, 0x31));
    }
}

// Runs half-lengths 1, 2 and 4 in that order. The adjacent butterfly serves both directions, since
// applying it twice just doubles both words.
__attribute__((target("avx2"))) void inverse_avx2_first_levels(std::uint32_t* a, std::size_t n,
                                                               const std::uint32_t* rows,
                                                               const Montgomery& mont) {
    const MontgomeryLanes l = lanes_of(mont);
    const __m256i w4 = lane_row8(rows, 2), w2 = lane_row8(rows, 3);
    for (std::size_t i = 0; i < n; i += 16) {
        const __m256i x = load8(a + i), y = load8(a + i + 8);
        const __m256i lo = _mm256_permute2x128_si256(x, y, 0x20), hi = _mm256_permute2x128_si256(x, y, 0x31);
        const __m256i p = adjacent_butterfly(_mm256_unpacklo_epi64(lo, hi), l);
        // The w2 product belongs to the half-length-2 level, so it must follow the half-length-1
        // butterfly of q and precede the sum and difference with p.
        const __m256i q = mul8(adjacent_butterfly(_mm256_unpackhi_epi64(lo, hi), l), w2, l);
        const __m256i p1 = add8(p, q, l), q1 = sub8(p, q, l);
        const __m256i u = _mm256_unpacklo_epi64(p1, q1);
        const __m256i v = mul8(_mm256_unpackhi_epi64(p1, q1), w4, l);
        const __m256i u1 = add8(u, v, l), v1 = sub8(u, v, l);
        store8(a + i, _mm256_permute2x128_si256(u1, v1, 0x20));
        store8(a + i + 8, _mm256_permute2x128_si256(u1, v1, 0x31));
    }
}

// Adds a times row r of b to row r of acc, whose words must already be residues. Going tile by
// tile reuses the same short stretch of a for all rows before moving on.
__attribute__((target("avx2"))) void mul_add_rows_avx2(std::uint32_t* acc, const std::uint32_t* a,
                                                       const std::uint32_t* b, std::size_t len, std::size_t rows,
                                                       const Montgomery& mont) {
    const MontgomeryLanes l = lanes_of(mont);
    for (std::size_t from = 0; from < len; from += ntt_rows_tile) {
        const std::size_t to = std::min(len, from + ntt_rows_tile);
        for (std::size_t r = 0; r < rows; ++r) {
            std::uint32_t* out = acc + r * len;
            const std::uint32_t* kernel = b + r * len;
            std::size_t i = from;
            for (; i + 8 <= to; i += 8) store8(out + i, add8(load8(out + i), mul8(load8(a + i), load8(kernel + i), l), l));
            for (; i < to; ++i) out[i] = mont.add(out[i], mont.mul(a[i], kernel[i]));
        }
    }
}

// out may be a or b itself, as when pair_correction squares in place: both operands are loaded
// before the store to the same index. Products keep the factor 2^-32.
__attribute__((target("avx2"))) void mul_avx2(std::uint32_t* out, const std::uint32_t* a,
                                              const std::uint32_t* b, std::size_t len,
                                              const Montgomery& mont) {
    const MontgomeryLanes l = lanes_of(mont);
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) store8(out + i, mul8(load8(a + i), load8(b + i), l));
    // A length of 4, the smallest M pairing_supported admits, is handled wholly by this loop.
    for (; i < len; ++i) out[i] = mont.mul(a[i], b[i]);
}

// Also divides by 2^32, so a factor in Montgomery form scales by its plain value. It must be below
// the modulus.
__attribute__((target("avx2"))) void scale_avx2(std::uint32_t* a, std::size_t len, std::uint32_t factor,
                                                const Montgomery& mont) {
    const MontgomeryLanes l = lanes_of(mont);
    const __m256i f = _mm256_set1_epi32(static_cast<int>(factor));
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) store8(a + i, mul8(load8(a + i), f, l));
    for (; i < len; ++i) a[i] = mont.mul(a[i], factor);
}

__attribute__((target("avx2"))) void add_residues_avx2(std::uint32_t* a, const std::uint32_t* b, std::size_t len,
                                                       std::uint32_t prime) {
    const __m256i p8 = _mm256_set1_epi32(static_cast<int>(prime));
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) store8(a + i, add_mod8(load8(a + i), load8(b + i), p8));
    for (; i < len; ++i) a[i] = add_mod(a[i], b[i], prime);
}

__attribute__((target("avx2"))) void reduce_avx2(std::uint32_t* out, const std::uint32_t* in,
                                                 std::size_t len, const Montgomery& mont) {
    // Subtracting 4m, 2m and m where they fit: the wrapped difference is always
    // the larger, so the minimum picks the reduced one.
    const __m256i m1 = _mm256_set1_epi32(static_cast<int>(mont.modulus));
    // The steps take off at most 7m, so the modulus must be at least 2^29, and below 2^31 for 2m
    // to fit. With m = 900000001, x = 2800000000 skips 4m, then falls to 999999998 and 99999997.
    const __m256i m2 = _mm256_add_epi32(m1, m1), m4 = _mm256_add_epi32(m2, m2);
    // Where 4m does not fit in 32 bits, m4 has wrapped and is no multiple of m; x is then below 4m
    // anyway, and the step can be left out.
    const bool needs4 = (std::uint64_t{mont.modulus} * 4) < (std::uint64_t{1} << 32);
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        __m256i x = load8(in + i);
        if (needs4) x = _mm256_min_epu32(x, _mm256_sub_epi32(x, m4));
        x = _mm256_min_epu32(x, _mm256_sub_epi32(x, m2));
        x = _mm256_min_epu32(x, _mm256_sub_epi32(x, m1));
        store8(out + i, x);
    }
    for (; i < len; ++i) out[i] = in[i] % mont.modulus;
}

}  // namespace

// The numbers steer the level loops in ntt.cpp: whole-level kernels from half-length 8, register
// levels from half-length 4, and those for at least 16 words. A transform of 8 words therefore
// runs in scalar code.
const NttWidthKernels ntt_avx2_kernels = {
    forward_avx2_level, inverse_avx2_level, 8, forward_avx2_last_levels, inverse_avx2_first_levels, 4, 16,
    mul_add_rows_avx2,  mul_avx2,           scale_avx2, add_residues_avx2, reduce_avx2,
};

}  // namespace nimparts
