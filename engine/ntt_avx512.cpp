// The AVX-512 kernels of the transforms: sixteen 32-bit lanes.
#include <immintrin.h>

#include <algorithm>

#include "engine/modular.hpp"
#include "engine/montgomery_lanes.hpp"
#include "engine/ntt_kernels.hpp"

namespace nimparts {

namespace {

using namespace lanes;

__attribute__((target("avx512f"))) void forward_avx512_level(std::uint32_t* a, std::size_t n,
                                                            std::size_t len, const std::uint32_t* w,
                                                            const Montgomery& mont) {
    const MontgomeryLanes16 l = lanes16_of(mont);
    for (std::size_t s = 0; s < n; s += 2 * len) {
        for (std::size_t j = 0; j < len; j += 16) {
            const __m512i u = load16(a + s + j), v = load16(a + s + j + len);
            store16(a + s + j, add16(u, v, l));
            store16(a + s + j + len, mul16(sub16(u, v, l), load16(w + j), l));
        }
    }
}

__attribute__((target("avx512f"))) void inverse_avx512_level(std::uint32_t* a, std::size_t n,
                                                            std::size_t len, const std::uint32_t* w,
                                                            const Montgomery& mont) {
    const MontgomeryLanes16 l = lanes16_of(mont);
    for (std::size_t s = 0; s < n; s += 2 * len) {
        for (std::size_t j = 0; j < len; j += 16) {
            const __m512i u = load16(a + s + j), v = mul16(load16(a + s + j + len), load16(w + j), l);
            store16(a + s + j, add16(u, v, l));
            store16(a + s + j + len, sub16(u, v, l));
        }
    }
}

// The five levels of half-length 16, 8, 4, 2 and 1 in registers, on 32 words
// at a time. At half-length h the 16 butterflies of the 32 words sit in lane k
// of two vectors U and V: U holds word (k / h) 2h + k % h, V the word h above
// it. At h = 16 that is the words in their order, so the first forward level
// (and the last inverse one) needs no permutation; one two-source permutation
// per vector moves the words from each other level's layout to the next.
constexpr int small_levels = 5;

// Where word `word` (0 .. 31) sits in the layout of half-length h, as an index
// of a two-source permutation (16 and up: the second source, V).
constexpr int position_at(int h, int word) {
    const int group = word / (2 * h), offset = word % (2 * h);
    return offset < h ? group * h + offset : 16 + group * h + offset - h;
}

// The word in lane `lane` of U (high = false) or V at half-length h.
constexpr int word_at(int h, int lane, bool high) { return (lane / h) * 2 * h + lane % h + (high ? h : 0); }

// Half-lengths in the order a transform visits them.
constexpr int small_half(bool forward, int level) { return forward ? 16 >> level : 1 << level; }

// moves[level]: from the layout of the level before (natural order before the
// first) to that of this level, for U and V; moves[small_levels]: back to natural
// order. Aligned, so that each index vector is one load.
struct alignas(64) SmallLevelPermutes {
    std::int32_t moves[small_levels + 1][2][16] = {};
};

constexpr SmallLevelPermutes make_small_level_permutes(bool forward) {
    SmallLevelPermutes p;
    for (int step = 0; step <= small_levels; ++step) {
        const int from = step == 0 ? 16 : small_half(forward, step - 1);
        const int to = step == small_levels ? 16 : small_half(forward, step);
        for (int high = 0; high < 2; ++high) {
            for (int lane = 0; lane < 16; ++lane) {
                p.moves[step][high][lane] = position_at(from, word_at(to, lane, high != 0));
            }
        }
    }
    return p;
}

constexpr SmallLevelPermutes forward_small_permutes = make_small_level_permutes(true);
constexpr SmallLevelPermutes inverse_small_permutes = make_small_level_permutes(false);

// rows: the table's repeated twiddles (NttTables::forward_lanes or inverse_lanes).
template <bool forward>
__attribute__((target("avx512f"))) void avx512_small_levels(std::uint32_t* a, std::size_t n,
                                                           const std::uint32_t* rows,
                                                           const Montgomery& mont) {
    const MontgomeryLanes16 l = lanes16_of(mont);
    const SmallLevelPermutes& p = forward ? forward_small_permutes : inverse_small_permutes;
    __m512i moves[small_levels + 1][2], w[small_levels];
    for (int step = 0; step <= small_levels; ++step) {
        for (int high = 0; high < 2; ++high) moves[step][high] = _mm512_load_si512(p.moves[step][high]);
    }
    // Row i holds half-length 16 >> i.
    for (int level = 0; level < small_levels; ++level) {
        w[level] = load16(rows + 16 * (forward ? level : small_levels - 1 - level));
    }
    for (std::size_t i = 0; i < n; i += 32) {
        __m512i u = load16(a + i), v = load16(a + i + 16);
        for (int level = 0; level < small_levels; ++level) {
            const int h = small_half(forward, level);
            if (!forward || level > 0) {  // natural order is already the layout of h = 16
                const __m512i next_u = _mm512_permutex2var_epi32(u, moves[level][0], v);
                v = _mm512_permutex2var_epi32(u, moves[level][1], v);
                u = next_u;
            }
            // At half-length 1 the twiddle is 1 (its Montgomery form), so the
            // product is skipped: the same words.
            if constexpr (forward) {
                const __m512i d = sub16(u, v, l);
                u = add16(u, v, l);
                v = h == 1 ? d : mul16(d, w[level], l);
            } else {
                const __m512i t = h == 1 ? v : mul16(v, w[level], l);
                v = sub16(u, t, l);
                u = add16(u, t, l);
            }
        }
        if (forward) {
            store16(a + i, _mm512_permutex2var_epi32(u, moves[small_levels][0], v));
            store16(a + i + 16, _mm512_permutex2var_epi32(u, moves[small_levels][1], v));
        } else {
            store16(a + i, u);
            store16(a + i + 16, v);
        }
    }
}

__attribute__((target("avx512f"))) void mul_add_rows_avx512(std::uint32_t* acc, const std::uint32_t* a,
                                                           const std::uint32_t* b, std::size_t len,
                                                           std::size_t rows, const Montgomery& mont) {
    const MontgomeryLanes16 l = lanes16_of(mont);
    for (std::size_t from = 0; from < len; from += ntt_rows_tile) {
        const std::size_t to = std::min(len, from + ntt_rows_tile);
        for (std::size_t r = 0; r < rows; ++r) {
            std::uint32_t* out = acc + r * len;
            const std::uint32_t* kernel = b + r * len;
            std::size_t i = from;
            for (; i + 16 <= to; i += 16) store16(out + i, add16(load16(out + i), mul16(load16(a + i), load16(kernel + i), l), l));
            for (; i < to; ++i) out[i] = mont.add(out[i], mont.mul(a[i], kernel[i]));
        }
    }
}

__attribute__((target("avx512f"))) void mul_avx512(std::uint32_t* out, const std::uint32_t* a,
                                                  const std::uint32_t* b, std::size_t len,
                                                  const Montgomery& mont) {
    const MontgomeryLanes16 l = lanes16_of(mont);
    std::size_t i = 0;
    for (; i + 16 <= len; i += 16) store16(out + i, mul16(load16(a + i), load16(b + i), l));
    for (; i < len; ++i) out[i] = mont.mul(a[i], b[i]);
}

__attribute__((target("avx512f"))) void scale_avx512(std::uint32_t* a, std::size_t len, std::uint32_t factor,
                                                    const Montgomery& mont) {
    const MontgomeryLanes16 l = lanes16_of(mont);
    const __m512i f = _mm512_set1_epi32(static_cast<int>(factor));
    std::size_t i = 0;
    for (; i + 16 <= len; i += 16) store16(a + i, mul16(load16(a + i), f, l));
    for (; i < len; ++i) a[i] = mont.mul(a[i], factor);
}

__attribute__((target("avx512f"))) void add_residues_avx512(std::uint32_t* a, const std::uint32_t* b,
                                                           std::size_t len, std::uint32_t prime) {
    const __m512i p16 = _mm512_set1_epi32(static_cast<int>(prime));
    std::size_t i = 0;
    for (; i + 16 <= len; i += 16) store16(a + i, add_mod16(load16(a + i), load16(b + i), p16));
    for (; i < len; ++i) a[i] = add_mod(a[i], b[i], prime);
}

__attribute__((target("avx512f"))) void reduce_avx512(std::uint32_t* out, const std::uint32_t* in,
                                                     std::size_t len, const Montgomery& mont) {
    const __m512i m1 = _mm512_set1_epi32(static_cast<int>(mont.modulus));
    const __m512i m2 = _mm512_add_epi32(m1, m1), m4 = _mm512_add_epi32(m2, m2);
    const bool needs4 = (std::uint64_t{mont.modulus} * 4) < (std::uint64_t{1} << 32);
    std::size_t i = 0;
    for (; i + 16 <= len; i += 16) {
        __m512i x = load16(in + i);
        if (needs4) x = _mm512_maskz_min_epu32(all_lanes16, x, _mm512_sub_epi32(x, m4));
        x = _mm512_maskz_min_epu32(all_lanes16, x, _mm512_sub_epi32(x, m2));
        store16(out + i, _mm512_maskz_min_epu32(all_lanes16, x, _mm512_sub_epi32(x, m1)));
    }
    for (; i < len; ++i) out[i] = in[i] % mont.modulus;
}

__attribute__((target("avx512f"))) void forward_avx512_small_levels(std::uint32_t* a, std::size_t n,
                                                                   const std::uint32_t* rows, const Montgomery& mont) {
    avx512_small_levels<true>(a, n, rows, mont);
}

__attribute__((target("avx512f"))) void inverse_avx512_small_levels(std::uint32_t* a, std::size_t n,
                                                                   const std::uint32_t* rows, const Montgomery& mont) {
    avx512_small_levels<false>(a, n, rows, mont);
}

}  // namespace

const NttWidthKernels ntt_avx512_kernels = {
    forward_avx512_level, inverse_avx512_level, 16, forward_avx512_small_levels, inverse_avx512_small_levels, 16, 32,
    mul_add_rows_avx512,  mul_avx512,           scale_avx512, add_residues_avx512, reduce_avx512,
};

}  // namespace nimparts
