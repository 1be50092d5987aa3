// Scalar, AVX2 and AVX-512 kernels of the number-theoretic transforms.
#include "engine/ntt.hpp"

#include <immintrin.h>

#include <algorithm>
#include <stdexcept>

#include "engine/modular.hpp"
#include "engine/montgomery_lanes.hpp"

namespace nimparts {

namespace {

using namespace lanes;

// ---- scalar kernels -------------------------------------------------------

void forward_scalar_level(std::uint32_t* a, std::size_t n, std::size_t len, const std::uint32_t* w,
                          const Montgomery& mont) {
    for (std::size_t s = 0; s < n; s += 2 * len) {
        for (std::size_t j = 0; j < len; ++j) {
            const std::uint32_t u = a[s + j], v = a[s + j + len];
            a[s + j] = mont.add(u, v);
            a[s + j + len] = mont.mul(mont.sub(u, v), w[j]);
        }
    }
}

void inverse_scalar_level(std::uint32_t* a, std::size_t n, std::size_t len, const std::uint32_t* w,
                          const Montgomery& mont) {
    for (std::size_t s = 0; s < n; s += 2 * len) {
        for (std::size_t j = 0; j < len; ++j) {
            const std::uint32_t u = a[s + j], v = mont.mul(a[s + j + len], w[j]);
            a[s + j] = mont.add(u, v);
            a[s + j + len] = mont.sub(u, v);
        }
    }
}

// ---- AVX2 kernels ---------------------------------------------------------

__attribute__((target("avx2"))) void forward_avx2_level(std::uint32_t* a, std::size_t n,
                                                        std::size_t len, const std::uint32_t* w,
                                                        const Montgomery& mont) {
    const MontgomeryLanes l = lanes_of(mont);
    for (std::size_t s = 0; s < n; s += 2 * len) {
        for (std::size_t j = 0; j < len; j += 8) {
            const __m256i u = load8(a + s + j), v = load8(a + s + j + len);
            store8(a + s + j, add8(u, v, l));
            store8(a + s + j + len, mul8(sub8(u, v, l), load8(w + j), l));
        }
    }
}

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
    return _mm256_blend_epi32(add8(x, swapped, l), sub8(swapped, x, l), 0xAA);
}

// Row `row` of a table's repeated twiddles (half-length 16 >> row), eight lanes.
__attribute__((target("avx2"), always_inline)) inline __m256i lane_row8(const std::uint32_t* rows, int row) {
    return load8(rows + 16 * row);
}

__attribute__((target("avx2"))) void forward_avx2_last_levels(std::uint32_t* a, std::size_t n,
                                                              const std::uint32_t* rows,
                                                              const Montgomery& mont) {
    const MontgomeryLanes l = lanes_of(mont);
    const __m256i w4 = lane_row8(rows, 2), w2 = lane_row8(rows, 3);
    for (std::size_t i = 0; i < n; i += 16) {
        const __m256i x = load8(a + i), y = load8(a + i + 8);
        const __m256i u = _mm256_permute2x128_si256(x, y, 0x20), v = _mm256_permute2x128_si256(x, y, 0x31);
        const __m256i u1 = add8(u, v, l), v1 = mul8(sub8(u, v, l), w4, l);
        const __m256i p = _mm256_unpacklo_epi64(u1, v1), q = _mm256_unpackhi_epi64(u1, v1);
        const __m256i p1 = adjacent_butterfly(add8(p, q, l), l);
        const __m256i q1 = adjacent_butterfly(mul8(sub8(p, q, l), w2, l), l);
        const __m256i lo = _mm256_unpacklo_epi64(p1, q1), hi = _mm256_unpackhi_epi64(p1, q1);
        store8(a + i, _mm256_permute2x128_si256(lo, hi, 0x20));
        store8(a + i + 8, _mm256_permute2x128_si256(lo, hi, 0x31));
    }
}

__attribute__((target("avx2"))) void inverse_avx2_first_levels(std::uint32_t* a, std::size_t n,
                                                               const std::uint32_t* rows,
                                                               const Montgomery& mont) {
    const MontgomeryLanes l = lanes_of(mont);
    const __m256i w4 = lane_row8(rows, 2), w2 = lane_row8(rows, 3);
    for (std::size_t i = 0; i < n; i += 16) {
        const __m256i x = load8(a + i), y = load8(a + i + 8);
        const __m256i lo = _mm256_permute2x128_si256(x, y, 0x20), hi = _mm256_permute2x128_si256(x, y, 0x31);
        const __m256i p = adjacent_butterfly(_mm256_unpacklo_epi64(lo, hi), l);
        const __m256i q = mul8(adjacent_butterfly(_mm256_unpackhi_epi64(lo, hi), l), w2, l);
        const __m256i p1 = add8(p, q, l), q1 = sub8(p, q, l);
        const __m256i u = _mm256_unpacklo_epi64(p1, q1);
        const __m256i v = mul8(_mm256_unpackhi_epi64(p1, q1), w4, l);
        const __m256i u1 = add8(u, v, l), v1 = sub8(u, v, l);
        store8(a + i, _mm256_permute2x128_si256(u1, v1, 0x20));
        store8(a + i + 8, _mm256_permute2x128_si256(u1, v1, 0x31));
    }
}

// Row after row over a tile of a that stays in the first-level cache: short
// rows cost one call for all, long ones do not walk rows a power of two apart
// at once (whose words share cache sets).
constexpr std::size_t rows_tile = 512;

__attribute__((target("avx2"))) void mul_add_rows_avx2(std::uint32_t* acc, const std::uint32_t* a,
                                                       const std::uint32_t* b, std::size_t len, std::size_t rows,
                                                       const Montgomery& mont) {
    const MontgomeryLanes l = lanes_of(mont);
    for (std::size_t from = 0; from < len; from += rows_tile) {
        const std::size_t to = std::min(len, from + rows_tile);
        for (std::size_t r = 0; r < rows; ++r) {
            std::uint32_t* out = acc + r * len;
            const std::uint32_t* kernel = b + r * len;
            std::size_t i = from;
            for (; i + 8 <= to; i += 8) store8(out + i, add8(load8(out + i), mul8(load8(a + i), load8(kernel + i), l), l));
            for (; i < to; ++i) out[i] = mont.add(out[i], mont.mul(a[i], kernel[i]));
        }
    }
}

__attribute__((target("avx2"))) void mul_avx2(std::uint32_t* out, const std::uint32_t* a,
                                              const std::uint32_t* b, std::size_t len,
                                              const Montgomery& mont) {
    const MontgomeryLanes l = lanes_of(mont);
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) store8(out + i, mul8(load8(a + i), load8(b + i), l));
    for (; i < len; ++i) out[i] = mont.mul(a[i], b[i]);
}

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
    const __m256i m2 = _mm256_add_epi32(m1, m1), m4 = _mm256_add_epi32(m2, m2);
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

// ---- AVX-512 kernels ------------------------------------------------------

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
    for (std::size_t from = 0; from < len; from += rows_tile) {
        const std::size_t to = std::min(len, from + rows_tile);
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

}  // namespace

namespace {

NttTables make_tables(std::uint32_t prime, std::uint32_t generator, int max_log) {
    NttTables tables;
    tables.mont = Montgomery::make(prime);
    tables.max_log = max_log;
    const Montgomery& mont = tables.mont;
    const std::uint32_t p = mont.modulus;
    const std::size_t size = std::size_t{1} << std::max(max_log, 1);
    tables.forward.assign(size, 0);
    tables.inverse.assign(size, 0);
    for (std::size_t len = 1; len < size; len *= 2) {
        const std::uint32_t w = mont.power(generator, (p - 1) / (2 * len));
        const std::uint32_t w_inverse = mont.power(w, p - 2);
        std::uint64_t power = 1, power_inverse = 1;
        for (std::size_t j = 0; j < len; ++j) {
            tables.forward[len + j] = mont.to_form(static_cast<std::uint32_t>(power));
            tables.inverse[len + j] = mont.to_form(static_cast<std::uint32_t>(power_inverse));
            power = power * w % p;
            power_inverse = power_inverse * w_inverse % p;
        }
    }
    tables.forward_lanes.assign(NttTables::lane_rows * 16, 0);
    tables.inverse_lanes.assign(NttTables::lane_rows * 16, 0);
    for (int row = 0; row < NttTables::lane_rows; ++row) {
        const std::size_t h = std::size_t{16} >> row;
        if (2 * h > size) continue;
        for (std::size_t k = 0; k < 16; ++k) {
            tables.forward_lanes[row * 16 + k] = tables.forward[h + k % h];
            tables.inverse_lanes[row * 16 + k] = tables.inverse[h + k % h];
        }
    }
    return tables;
}

}  // namespace

NttTables make_ntt_tables(int prime_index, int max_log) {
    if (max_log > ntt_max_log) throw std::length_error("transform longer than the primes allow");
    return make_tables(ntt_moduli[prime_index], ntt_generators[prime_index], max_log);
}

int ntt_two_adicity(std::uint32_t prime) { return __builtin_ctz(prime - 1); }

NttTables make_ntt_tables_for(std::uint32_t prime, int max_log) {
    if (max_log > ntt_two_adicity(prime)) throw std::length_error("transform longer than the prime allows");
    // A quadratic non-residue g: g^((p-1)/2^k) then has order exactly 2^k, which
    // is all the tables need of a generator.
    const Montgomery mont = Montgomery::make(prime);
    std::uint32_t generator = 2;
    while (mont.power(generator, (prime - 1) / 2) != prime - 1) ++generator;
    return make_tables(prime, generator, max_log);
}

void ntt_forward(std::uint32_t* a, int log_len, const NttTables& tables, VectorPath path) {
    const bool vector = path != VectorPath::scalar;
    const bool wide = path == VectorPath::avx512;
    const std::size_t n = std::size_t{1} << log_len;
    for (std::size_t len = n / 2; len >= 1; len /= 2) {
        const std::uint32_t* w = tables.forward.data() + len;
        if (wide && n >= 32 && len == 16) {
            avx512_small_levels<true>(a, n, tables.forward_lanes.data(), tables.mont);
            break;
        }
        if (vector && n >= 16 && len == 4) {
            forward_avx2_last_levels(a, n, tables.forward_lanes.data(), tables.mont);
            break;
        }
        if (wide && len >= 16) {
            forward_avx512_level(a, n, len, w, tables.mont);
        } else if (vector && len >= 8) {
            forward_avx2_level(a, n, len, w, tables.mont);
        } else {
            forward_scalar_level(a, n, len, w, tables.mont);
        }
    }
}

void ntt_inverse(std::uint32_t* a, int log_len, const NttTables& tables, VectorPath path) {
    const bool vector = path != VectorPath::scalar;
    const bool wide = path == VectorPath::avx512;
    const std::size_t n = std::size_t{1} << log_len;
    std::size_t len = 1;
    if (wide && n >= 32) {
        avx512_small_levels<false>(a, n, tables.inverse_lanes.data(), tables.mont);
        len = 32;
    } else if (vector && n >= 16) {
        inverse_avx2_first_levels(a, n, tables.inverse_lanes.data(), tables.mont);
        len = 8;
    }
    for (; len < n; len *= 2) {
        const std::uint32_t* w = tables.inverse.data() + len;
        if (wide && len >= 16) {
            inverse_avx512_level(a, n, len, w, tables.mont);
        } else if (vector && len >= 8) {
            inverse_avx2_level(a, n, len, w, tables.mont);
        } else {
            inverse_scalar_level(a, n, len, w, tables.mont);
        }
    }
}

void pointwise_mul_add_rows(std::uint32_t* acc, const std::uint32_t* a, const std::uint32_t* b, std::size_t len,
                            std::size_t rows, const Montgomery& mont, VectorPath path) {
    if (path == VectorPath::avx512) {
        mul_add_rows_avx512(acc, a, b, len, rows, mont);
        return;
    }
    if (path != VectorPath::scalar) {
        mul_add_rows_avx2(acc, a, b, len, rows, mont);
        return;
    }
    for (std::size_t r = 0; r < rows; ++r) {
        std::uint32_t* out = acc + r * len;
        const std::uint32_t* kernel = b + r * len;
        for (std::size_t i = 0; i < len; ++i) out[i] = mont.add(out[i], mont.mul(a[i], kernel[i]));
    }
}

void pointwise_mul(std::uint32_t* out, const std::uint32_t* a, const std::uint32_t* b,
                   std::size_t len, const Montgomery& mont, VectorPath path) {
    if (path == VectorPath::avx512) {
        mul_avx512(out, a, b, len, mont);
        return;
    }
    if (path != VectorPath::scalar) {
        mul_avx2(out, a, b, len, mont);
        return;
    }
    for (std::size_t i = 0; i < len; ++i) out[i] = mont.mul(a[i], b[i]);
}

void pointwise_scale(std::uint32_t* a, std::size_t len, std::uint32_t factor, const Montgomery& mont,
                     VectorPath path) {
    if (path == VectorPath::avx512) {
        scale_avx512(a, len, factor, mont);
    } else if (path == VectorPath::avx2) {
        scale_avx2(a, len, factor, mont);
    } else {
        for (std::size_t i = 0; i < len; ++i) a[i] = mont.mul(a[i], factor);
    }
}

void add_residues(std::uint32_t* a, const std::uint32_t* b, std::size_t len, std::uint32_t prime,
                  VectorPath path) {
    if (path == VectorPath::avx512) {
        add_residues_avx512(a, b, len, prime);
    } else if (path == VectorPath::avx2) {
        add_residues_avx2(a, b, len, prime);
    } else {
        for (std::size_t i = 0; i < len; ++i) a[i] = add_mod(a[i], b[i], prime);
    }
}

void reduce_below(std::uint32_t* out, const std::uint32_t* in, std::size_t len,
                  const Montgomery& mont, VectorPath path) {
    if (path == VectorPath::avx512) {
        reduce_avx512(out, in, len, mont);
        return;
    }
    if (path != VectorPath::scalar) {
        reduce_avx2(out, in, len, mont);
        return;
    }
    for (std::size_t i = 0; i < len; ++i) out[i] = in[i] % mont.modulus;
}

}  // namespace nimparts
