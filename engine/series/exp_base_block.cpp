// The exponential's smallest blocks. Within a block every new coefficient is
// added, times the weights, to the sums of the coefficients after it, and the
// next coefficient waits for the reduction of its sum: this chain bounds the
// whole exponential's speed at small N.
//
// The vector paths keep the sums of a window of 16 coefficients in registers,
// one residue per lane, and slide the window down one lane per coefficient, so
// that the next sum is always lane 0 and every push is a Shoup product with the
// same row of weights. The two newest coefficients are left out of the
// window's sums: with w_1 = 1 (true of every series of the tool),
// f_m = (rest + w_2 f_(m-2) + f_(m-1)) / m, and everything but f_(m-1) is known a
// step early, so the chain from one coefficient to the next is one addition and
// one product by 1/m that needs no correction (fraction_product, modular.hpp),
// while the pushes and the slide run beside it. A
// longer block is a row of windows, each one given the share of the windows
// before it, row by row, first. The scalar path is the plain recurrence; every
// path gives the same residues.
#include "engine/series/exp_base_block.hpp"

#include <immintrin.h>

#include "engine/arith/montgomery_lanes.hpp"

namespace nimparts {

namespace {

using lanes::MontgomeryLanes;
using lanes::MontgomeryLanes16;

constexpr int window = base_window;

// The scalar side of a window: its constants held in registers (the stores of
// the coefficients could alias them in memory).
struct WindowChain {
    const std::uint64_t* factors;
    std::uint64_t second_factor;
    std::uint32_t p;
    std::uint32_t previous = 0, before = 0;

    WindowChain(const BaseBlockRows& rows, const std::uint64_t* inverse_factors, const Modulus& modulus)
        : factors(inverse_factors), second_factor(rows.second_factor), p(modulus.prime) {}

    [[gnu::always_inline]] std::uint32_t next(std::uint32_t rest, std::int64_t m) {
        const std::uint32_t y = add_mod(rest, fraction_product(before, second_factor, p), p);
        const std::uint32_t value = fraction_product(y + previous, factors[m], p);
        before = previous;
        previous = value;
        return value;
    }
};

void finish_scalar(std::uint32_t* f, std::int64_t start, int count, const std::uint32_t* weights,
                   const std::uint32_t* inverses, const Modulus& modulus) {
    uint128 sums[base_block_capacity];
    for (int i = 0; i < count; ++i) sums[i] = f[start + i];
    for (int j = 0; j < count; ++j) {
        const std::int64_t m = start + j;
        const std::uint32_t value = modulus.reduce(static_cast<std::uint64_t>(modulus.reduce_wide(sums[j])) * inverses[m]);
        f[m] = value;
        const std::uint32_t* w = weights - j;
        for (int i = j + 1; i < count; ++i) sums[i] += static_cast<std::uint64_t>(value) * w[i];
    }
}

__attribute__((target(NIMPARTS_AVX512_TARGET), always_inline)) inline std::uint32_t lane0(__m512i x) {
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm512_maskz_extracti32x4_epi32(0xf, x, 0)));
}

// A row of weights (below p) with its Shoup factors, the odd lanes' factors
// moved down for the even-lane multiplier.
struct ShoupRow16 {
    __m512i w, factor, factor_odd;
};

__attribute__((target(NIMPARTS_AVX512_TARGET), always_inline)) inline ShoupRow16 shoup_row16(const std::uint32_t* w,
                                                                               const std::uint32_t* factor) {
    const __m512i f = _mm512_loadu_si512(factor);
    return {_mm512_loadu_si512(w), f, _mm512_maskz_srli_epi64(all_lanes8, f, 32)};
}

// sums + value * row mod p, lane by lane, for value below p (broadcast): the
// quotient from the high half of value * factor, the rest from low halves.
__attribute__((target(NIMPARTS_AVX512_TARGET), always_inline)) inline __m512i add_product16(__m512i sums, __m512i value,
                                                                              const ShoupRow16& row,
                                                                              const MontgomeryLanes16& l) {
    const __m512i even = _mm512_maskz_mul_epu32(all_lanes8, value, row.factor);
    const __m512i odd = _mm512_maskz_mul_epu32(all_lanes8, value, row.factor_odd);
    const __m512i quotient = _mm512_mask_blend_epi32(0xAAAA, _mm512_maskz_srli_epi64(all_lanes8, even, 32), odd);
    const __m512i product = _mm512_sub_epi32(_mm512_mullo_epi32(value, row.w), _mm512_mullo_epi32(quotient, l.modulus));
    return lanes::add16(sums, lanes::reduce_once(product, l), l);
}

// The window's sums, one residue per lane, arrive in sums.
__attribute__((target(NIMPARTS_AVX512_TARGET))) void window_avx512(std::uint32_t* f, std::int64_t start, int count,
                                                     __m512i sums, const BaseBlockRows& rows,
                                                     const std::uint64_t* inverse_factors, const Modulus& modulus,
                                                     const MontgomeryLanes16& l) {
    const ShoupRow16 row = shoup_row16(rows.window, rows.window_shoup);
    WindowChain chain(rows, inverse_factors, modulus);
    const __m512i zero = _mm512_setzero_si512();
    for (std::int64_t m = start; m < start + count; ++m) {
        const std::uint32_t rest = lane0(sums);
        sums = add_product16(sums, _mm512_set1_epi32(static_cast<int>(chain.before)), row, l);
        sums = _mm512_maskz_alignr_epi32(all_lanes16, zero, sums, 1);
        f[m] = chain.next(rest, m);
    }
}

__attribute__((target(NIMPARTS_AVX512_TARGET))) void finish_avx512(std::uint32_t* f, std::int64_t start, int count,
                                                     const BaseBlockRows& rows, const std::uint64_t* inverse_factors,
                                                     const Modulus& modulus) {
    const MontgomeryLanes16 l = lanes::lanes16_of(modulus);
    for (int first = 0; first < count; first += window) {
        const int here = count - first < window ? count - first : window;
        __m512i sums = _mm512_maskz_loadu_epi32(static_cast<__mmask16>((1u << here) - 1), f + start + first);
        for (int earlier = 0; earlier < first; earlier += window) {
            const int apart = (first - earlier) / window;
            for (int i = 0; i < window; ++i) {
                const ShoupRow16 row =
                    shoup_row16(rows.cross[apart - 1] + window - i, rows.cross_shoup[apart - 1] + window - i);
                sums = add_product16(sums, _mm512_set1_epi32(static_cast<int>(f[start + earlier + i])), row, l);
            }
        }
        window_avx512(f, start + first, here, sums, rows, inverse_factors, modulus, l);
    }
}

// The first count (at most eight, maybe none) words at p, zeros after.
__attribute__((target("avx2"), always_inline)) inline __m256i load_first8(const std::uint32_t* p, int count) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(count), lanes);
    return _mm256_maskload_epi32(reinterpret_cast<const int*>(p), mask);
}

// Sixteen residues as two registers of eight.
struct Sums8x2 {
    __m256i low, high;
};

// Lanes one down across a and next (next's lane 0 into a's lane 7).
__attribute__((target("avx2"), always_inline)) inline __m256i slide(__m256i a, __m256i next) {
    return _mm256_alignr_epi8(_mm256_permute2x128_si256(a, next, 0x21), a, 4);
}

// As add_product16, eight lanes: row and factor point at eight words each.
__attribute__((target("avx2"), always_inline)) inline __m256i add_product8(__m256i sums, __m256i value,
                                                                          const std::uint32_t* row,
                                                                          const std::uint32_t* factor,
                                                                          const MontgomeryLanes& l) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
    const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(factor));
    const __m256i even = _mm256_mul_epu32(value, q);
    const __m256i odd = _mm256_mul_epu32(value, _mm256_srli_epi64(q, 32));
    const __m256i quotient = _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
    const __m256i product = _mm256_sub_epi32(_mm256_mullo_epi32(value, w), _mm256_mullo_epi32(quotient, l.modulus));
    return lanes::add8(sums, lanes::reduce_once(product, l), l);
}

__attribute__((target("avx2"), always_inline)) inline Sums8x2 add_products(Sums8x2 sums, std::uint32_t value,
                                                                          const std::uint32_t* row,
                                                                          const std::uint32_t* factor,
                                                                          const MontgomeryLanes& l) {
    const __m256i v = _mm256_set1_epi32(static_cast<int>(value));
    return {add_product8(sums.low, v, row, factor, l), add_product8(sums.high, v, row + 8, factor + 8, l)};
}

__attribute__((target("avx2"))) void window_avx2(std::uint32_t* f, std::int64_t start, int count, Sums8x2 sums,
                                                 const BaseBlockRows& rows, const std::uint64_t* inverse_factors,
                                                 const Modulus& modulus, const MontgomeryLanes& l) {
    WindowChain chain(rows, inverse_factors, modulus);
    const __m256i zero = _mm256_setzero_si256();
    for (std::int64_t m = start; m < start + count; ++m) {
        const auto rest = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(sums.low)));
        sums = add_products(sums, chain.before, rows.window, rows.window_shoup, l);
        sums = {slide(sums.low, sums.high), slide(sums.high, zero)};
        f[m] = chain.next(rest, m);
    }
}

__attribute__((target("avx2"))) void finish_avx2(std::uint32_t* f, std::int64_t start, int count,
                                                 const BaseBlockRows& rows, const std::uint64_t* inverse_factors,
                                                 const Modulus& modulus) {
    const MontgomeryLanes l = lanes::lanes_of(modulus);
    for (int first = 0; first < count; first += window) {
        const int here = count - first < window ? count - first : window;
        Sums8x2 sums{load_first8(f + start + first, here), load_first8(f + start + first + 8, here - 8)};
        for (int earlier = 0; earlier < first; earlier += window) {
            const int apart = (first - earlier) / window;
            for (int i = 0; i < window; ++i) {
                sums = add_products(sums, f[start + earlier + i], rows.cross[apart - 1] + window - i,
                                    rows.cross_shoup[apart - 1] + window - i, l);
            }
        }
        window_avx2(f, start + first, here, sums, rows, inverse_factors, modulus, l);
    }
}


// sum_{i=1..m} w_i f_(m-i) as high 2^32 + low, the tail without vectors.
void sum_scalar(const std::uint32_t* weights, const std::uint32_t* f, std::int64_t m, std::int64_t first,
                std::uint64_t& low, std::uint64_t& high) {
    for (std::int64_t i = first; i <= m; ++i) {
        const std::uint64_t product = static_cast<std::uint64_t>(weights[i]) * f[m - i];
        low += product & 0xffffffffu;
        high += product >> 32;
    }
}

// Sixteen terms at a time: f read backwards, lanes reversed to meet the weights.
__attribute__((target(NIMPARTS_AVX512_TARGET))) void sum_avx512(const std::uint32_t* weights, const std::uint32_t* f,
                                                  std::int64_t m, std::uint64_t& low, std::uint64_t& high) {
    const __m512i reverse = _mm512_set_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i mask = _mm512_set1_epi64(0xffffffff);
    __m512i lo = _mm512_setzero_si512(), hi = _mm512_setzero_si512();
    std::int64_t i = 1;
    for (; i + 15 <= m; i += 16) {
        const __m512i w = _mm512_loadu_si512(weights + i);
        const __m512i x = _mm512_maskz_permutexvar_epi32(all_lanes16, reverse, _mm512_loadu_si512(f + m - i - 15));
        const __m512i even = _mm512_maskz_mul_epu32(all_lanes8, w, x);
        const __m512i odd =
            _mm512_maskz_mul_epu32(all_lanes8, _mm512_maskz_srli_epi64(all_lanes8, w, 32), _mm512_maskz_srli_epi64(all_lanes8, x, 32));
        lo = _mm512_add_epi64(lo, _mm512_add_epi64(_mm512_and_si512(even, mask), _mm512_and_si512(odd, mask)));
        hi = _mm512_add_epi64(hi, _mm512_add_epi64(_mm512_maskz_srli_epi64(all_lanes8, even, 32),
                                                   _mm512_maskz_srli_epi64(all_lanes8, odd, 32)));
    }
    alignas(64) std::uint64_t lanes[16];
    _mm512_store_si512(lanes, lo);
    _mm512_store_si512(lanes + 8, hi);
    low = high = 0;
    for (int k = 0; k < 8; ++k) {
        low += lanes[k];
        high += lanes[8 + k];
    }
    sum_scalar(weights, f, m, i, low, high);
}

__attribute__((target("avx2"))) void sum_avx2(const std::uint32_t* weights, const std::uint32_t* f, std::int64_t m,
                                              std::uint64_t& low, std::uint64_t& high) {
    const __m256i reverse = _mm256_set_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i mask = _mm256_set1_epi64x(0xffffffff);
    __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
    std::int64_t i = 1;
    for (; i + 7 <= m; i += 8) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + i));
        const __m256i x = _mm256_permutevar8x32_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f + m - i - 7)), reverse);
        const __m256i even = _mm256_mul_epu32(w, x);
        const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(w, 32), _mm256_srli_epi64(x, 32));
        lo = _mm256_add_epi64(lo, _mm256_add_epi64(_mm256_and_si256(even, mask), _mm256_and_si256(odd, mask)));
        hi = _mm256_add_epi64(hi, _mm256_add_epi64(_mm256_srli_epi64(even, 32), _mm256_srli_epi64(odd, 32)));
    }
    alignas(32) std::uint64_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), lo);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 4), hi);
    low = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    high = lanes[4] + lanes[5] + lanes[6] + lanes[7];
    sum_scalar(weights, f, m, i, low, high);
}

void sum_all_scalar(const std::uint32_t* weights, const std::uint32_t* f, std::int64_t m, std::uint64_t& low,
                    std::uint64_t& high) {
    sum_scalar(weights, f, m, 1, low, high);
}

}  // namespace

const BaseBlockKernels base_block_scalar_kernels = {.finish = nullptr, .sum = sum_all_scalar};
const BaseBlockKernels base_block_avx2_kernels = {.finish = finish_avx2, .sum = sum_avx2};
const BaseBlockKernels base_block_avx512_kernels = {.finish = finish_avx512, .sum = sum_avx512};

void finish_by_sums(std::uint32_t* f, std::int64_t from, std::int64_t last, const std::uint32_t* weights,
                    const std::uint32_t* inverses, const Modulus& modulus, const Kernels& kernels) {
    const auto sum = kernels.base_blocks->sum;
    for (std::int64_t m = from; m <= last; ++m) {
        std::uint64_t low = 0, high = 0;
        sum(weights, f, m, low, high);
        // Split sums stay far from wrapping: at most 2^26 terms of 32 bits each.
        const std::uint32_t sum = modulus.reduce_wide((static_cast<uint128>(high) << 32) + low);
        f[m] = modulus.reduce(static_cast<std::uint64_t>(sum) * inverses[m]);
    }
}

BaseBlockRows make_base_block_rows(const std::uint32_t* weights, std::int64_t n, const Modulus& modulus) {
    BaseBlockRows rows;
    const std::uint32_t p = modulus.prime;
    const auto shoup = [p](std::uint32_t w) { return shoup_factor(w, p); };
    for (int i = 1; i < window && i + 2 <= n; ++i) {
        rows.window[i] = weights[i + 2];
        rows.window_shoup[i] = shoup(weights[i + 2]);
    }
    for (int apart = 1; apart < base_block_capacity / window; ++apart) {
        const std::int64_t offset = static_cast<std::int64_t>(window) * (apart - 1);
        for (int x = 1; x < 2 * window && offset + x <= n; ++x) {
            rows.cross[apart - 1][x] = weights[offset + x];
            rows.cross_shoup[apart - 1][x] = shoup(weights[offset + x]);
        }
    }
    rows.first_is_one = n < 1 || weights[1] == 1;
    if (n >= 2) {
        rows.second_factor = fraction_factor(weights[2], p);
    }
    return rows;
}

std::vector<std::uint64_t> fraction_factors(const std::vector<std::uint32_t>& values, const Modulus& modulus) {
    // A 128-bit division each: made once per prime, on every thread, since an
    // exact table makes them again for each of its primes while the others wait.
    std::vector<std::uint64_t> factors(values.size());
    const std::int64_t count = static_cast<std::int64_t>(values.size());
    const std::uint32_t prime = modulus.prime;
#pragma omp parallel for schedule(static) if (count > 65536)
    for (std::int64_t i = 0; i < count; ++i) factors[i] = fraction_factor(values[i], prime);
    return factors;
}

void finish_base_block(std::uint32_t* f, std::int64_t start, int count, const std::uint32_t* weights,
                       const BaseBlockRows& rows, const BaseInverses& inverses, const Modulus& modulus,
                       const Kernels& kernels) {
    // The vector paths' chain is for w_1 = 1, which every series of the tool has
    // (part size 1 always has sign +1); other weights take the plain recurrence.
    const auto finish = kernels.base_blocks->finish;
    if (finish == nullptr || !rows.first_is_one) {
        finish_scalar(f, start, count, weights, inverses.values, modulus);
    } else {
        finish(f, start, count, rows, inverses.factors, modulus);
    }
}

}  // namespace nimparts
