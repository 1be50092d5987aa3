// The exponential's smallest blocks. Within a block every new coefficient is
// added, times the weights, to the sums of the coefficients after it, and the
// next coefficient waits for two reductions of its sum: this chain bounds the
// whole exponential's speed at small N.
//
// The vector paths keep the sums of a window of 16 coefficients in registers,
// split (low 32 bits and the rest of each product summed apart, so that 64-bit
// lanes never overflow), and slide the window down one lane per coefficient,
// so that the next sum is always lane 0 and every push uses the same weights.
// The two newest coefficients are left out of the window's sums and enter the
// next one as f_(m-1) w_1/m + f_(m-2) w_2/m: then the chain from a coefficient
// to the next is one product and one reduction, and the pushes, the slide and
// the reduction of the sum run beside it. A longer block is a row of windows,
// each one given the share of the windows before it, row by row, first.
// Every path gives the same residues.
#include "engine/exp_base_block.hpp"

#include <immintrin.h>

namespace nimparts {

namespace {

constexpr int window = 16;

// f_m from the sum of everything but its two predecessors, split as
// high 2^32 + low, and those two coefficients (0 where they do not exist).
[[gnu::always_inline]] inline std::uint32_t next_coefficient(std::uint64_t low, std::uint64_t high, std::int64_t m,
                                                             std::uint32_t inverse, std::uint64_t previous,
                                                             std::uint64_t before, std::uint64_t w1,
                                                             std::uint64_t w2, const Modulus& modulus) {
    const std::uint64_t rest =
        static_cast<std::uint64_t>(modulus.reduce_wide((static_cast<uint128>(high) << 32) + low)) * inverse;
    const std::uint64_t step1 = modulus.reduce(w1 * inverse);
    const std::uint64_t step2 = modulus.reduce(w2 * inverse);
    const std::uint32_t value = modulus.reduce(rest + previous * step1 + before * step2);  // each term < 2^62
    return m == 0 ? 1u : value;
}

// Sums of a window's coefficients: pending (below 2^32) plus split products.
struct alignas(64) WindowSums {
    std::uint64_t low[window] = {};
    std::uint64_t high[window] = {};
};

// The weights a window pushes with: lane i gets w_(i+2) (the coefficient two
// back reaches i lanes ahead after the slide), lanes past the window nothing.
struct alignas(64) WindowRow {
    std::uint32_t w[window] = {};
    WindowRow(const std::uint32_t* weights, int count) {
        for (int i = 1; i + 2 < count; ++i) w[i] = weights[i + 2];
    }
};

// Coefficient i of one window reaches t of a window d windows later through
// w[16 + t - i] = w_(16 d + t - i) (0 where that is not below count).
struct alignas(64) CrossRow {
    std::uint32_t w[2 * window] = {};
    CrossRow(const std::uint32_t* weights, int count, int windows_apart) {
        const int offset = window * windows_apart - window;
        for (int x = 1; x < 2 * window; ++x) {
            if (offset + x < count) w[x] = weights[offset + x];
        }
    }
};

void finish_scalar(std::uint32_t* f, std::int64_t start, int count, const std::uint32_t* weights,
                   const std::uint32_t* inverses, const Modulus& modulus) {
    uint128 sums[base_block_capacity];
    for (int i = 0; i < count; ++i) sums[i] = f[start + i];
    for (int j = 0; j < count; ++j) {
        const std::int64_t m = start + j;
        const std::uint32_t value =
            m == 0 ? 1u : modulus.reduce(static_cast<std::uint64_t>(modulus.reduce_wide(sums[j])) * inverses[m]);
        f[m] = value;
        const std::uint32_t* w = weights - j;
        for (int i = j + 1; i < count; ++i) sums[i] += static_cast<std::uint64_t>(value) * w[i];
    }
}

constexpr __mmask8 all8 = 0xff;

// The masked form: GCC 12 warns of the undefined source in the plain cast.
__attribute__((target("avx512f"), always_inline)) inline std::uint64_t lane0(__m512i x) {
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm512_maskz_extracti32x4_epi32(0xf, x, 0)));
}

__attribute__((target("avx512f"))) void window_avx512(std::uint32_t* f, std::int64_t start, int count,
                                                     const WindowSums& sums, const std::uint32_t* weights,
                                                     const std::uint32_t* inverses, const Modulus& modulus) {
    const WindowRow row(weights, count);
    const __m512i w_lo = _mm512_maskz_cvtepu32_epi64(all8, _mm256_load_si256(reinterpret_cast<const __m256i*>(row.w)));
    const __m512i w_hi =
        _mm512_maskz_cvtepu32_epi64(all8, _mm256_load_si256(reinterpret_cast<const __m256i*>(row.w + 8)));
    __m512i low0 = _mm512_load_si512(sums.low), low1 = _mm512_load_si512(sums.low + 8);
    __m512i high0 = _mm512_load_si512(sums.high), high1 = _mm512_load_si512(sums.high + 8);
    const __m512i mask = _mm512_set1_epi64(0xffffffff);
    const __m512i zero = _mm512_setzero_si512();
    const std::uint64_t w1 = count > 1 ? weights[1] : 0, w2 = count > 2 ? weights[2] : 0;
    std::uint64_t previous = 0, before = 0;
    for (int j = 0; j < count; ++j) {
        const auto low = lane0(low0);
        const auto high = lane0(high0);
        const __m512i factor = _mm512_set1_epi64(static_cast<long long>(before));
        const __m512i p0 = _mm512_maskz_mul_epu32(all8, w_lo, factor);
        const __m512i p1 = _mm512_maskz_mul_epu32(all8, w_hi, factor);
        low0 = _mm512_add_epi64(low0, _mm512_and_si512(p0, mask));
        low1 = _mm512_add_epi64(low1, _mm512_and_si512(p1, mask));
        high0 = _mm512_add_epi64(high0, _mm512_maskz_srli_epi64(all8, p0, 32));
        high1 = _mm512_add_epi64(high1, _mm512_maskz_srli_epi64(all8, p1, 32));
        low0 = _mm512_maskz_alignr_epi64(all8, low1, low0, 1);
        low1 = _mm512_maskz_alignr_epi64(all8, zero, low1, 1);
        high0 = _mm512_maskz_alignr_epi64(all8, high1, high0, 1);
        high1 = _mm512_maskz_alignr_epi64(all8, zero, high1, 1);
        const std::int64_t m = start + j;
        const std::uint32_t value = next_coefficient(low, high, m, inverses[m], previous, before, w1, w2, modulus);
        f[m] = value;
        before = previous;
        previous = value;
    }
}

// The first window's coefficients (at f) into the second window's sums.
__attribute__((target("avx512f"))) void cross_avx512(const std::uint32_t* f, WindowSums& sums, const CrossRow& row) {
    const __m512i mask = _mm512_set1_epi64(0xffffffff);
    __m512i low0 = _mm512_load_si512(sums.low), low1 = _mm512_load_si512(sums.low + 8);
    __m512i high0 = _mm512_load_si512(sums.high), high1 = _mm512_load_si512(sums.high + 8);
    for (int i = 0; i < window; ++i) {
        const __m512i factor = _mm512_set1_epi64(f[i]);
        const std::uint32_t* w = row.w + window - i;
        const __m512i w0 = _mm512_maskz_cvtepu32_epi64(all8, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)));
        const __m512i w1 =
            _mm512_maskz_cvtepu32_epi64(all8, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 8)));
        const __m512i p0 = _mm512_maskz_mul_epu32(all8, w0, factor);
        const __m512i p1 = _mm512_maskz_mul_epu32(all8, w1, factor);
        low0 = _mm512_add_epi64(low0, _mm512_and_si512(p0, mask));
        low1 = _mm512_add_epi64(low1, _mm512_and_si512(p1, mask));
        high0 = _mm512_add_epi64(high0, _mm512_maskz_srli_epi64(all8, p0, 32));
        high1 = _mm512_add_epi64(high1, _mm512_maskz_srli_epi64(all8, p1, 32));
    }
    _mm512_store_si512(sums.low, low0);
    _mm512_store_si512(sums.low + 8, low1);
    _mm512_store_si512(sums.high, high0);
    _mm512_store_si512(sums.high + 8, high1);
}

// Lanes one down across a and next (next's lane 0 into a's lane 3).
__attribute__((target("avx2"), always_inline)) inline __m256i slide(__m256i a, __m256i next) {
    return _mm256_alignr_epi8(_mm256_permute2x128_si256(a, next, 0x21), a, 8);
}

__attribute__((target("avx2"))) void window_avx2(std::uint32_t* f, std::int64_t start, int count,
                                                 const WindowSums& sums, const std::uint32_t* weights,
                                                 const std::uint32_t* inverses, const Modulus& modulus) {
    const WindowRow row(weights, count);
    __m256i w[4], low[4], high[4];
    for (int v = 0; v < 4; ++v) {
        w[v] = _mm256_cvtepu32_epi64(_mm_load_si128(reinterpret_cast<const __m128i*>(row.w + 4 * v)));
        low[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(sums.low + 4 * v));
        high[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(sums.high + 4 * v));
    }
    const __m256i mask = _mm256_set1_epi64x(0xffffffff);
    const __m256i zero = _mm256_setzero_si256();
    const std::uint64_t w1 = count > 1 ? weights[1] : 0, w2 = count > 2 ? weights[2] : 0;
    std::uint64_t previous = 0, before = 0;
    for (int j = 0; j < count; ++j) {
        const auto low_sum = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(low[0])));
        const auto high_sum = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(high[0])));
        const __m256i factor = _mm256_set1_epi64x(static_cast<long long>(before));
        for (int v = 0; v < 4; ++v) {
            const __m256i product = _mm256_mul_epu32(w[v], factor);
            low[v] = _mm256_add_epi64(low[v], _mm256_and_si256(product, mask));
            high[v] = _mm256_add_epi64(high[v], _mm256_srli_epi64(product, 32));
        }
        for (int v = 0; v < 4; ++v) {
            low[v] = slide(low[v], v + 1 < 4 ? low[v + 1] : zero);
            high[v] = slide(high[v], v + 1 < 4 ? high[v + 1] : zero);
        }
        const std::int64_t m = start + j;
        const std::uint32_t value =
            next_coefficient(low_sum, high_sum, m, inverses[m], previous, before, w1, w2, modulus);
        f[m] = value;
        before = previous;
        previous = value;
    }
}

__attribute__((target("avx2"))) void cross_avx2(const std::uint32_t* f, WindowSums& sums, const CrossRow& row) {
    const __m256i mask = _mm256_set1_epi64x(0xffffffff);
    __m256i low[4], high[4];
    for (int v = 0; v < 4; ++v) {
        low[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(sums.low + 4 * v));
        high[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(sums.high + 4 * v));
    }
    for (int i = 0; i < window; ++i) {
        const __m256i factor = _mm256_set1_epi64x(f[i]);
        const std::uint32_t* w = row.w + window - i;
        for (int v = 0; v < 4; ++v) {
            const __m256i weight = _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 4 * v)));
            const __m256i product = _mm256_mul_epu32(weight, factor);
            low[v] = _mm256_add_epi64(low[v], _mm256_and_si256(product, mask));
            high[v] = _mm256_add_epi64(high[v], _mm256_srli_epi64(product, 32));
        }
    }
    for (int v = 0; v < 4; ++v) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(sums.low + 4 * v), low[v]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(sums.high + 4 * v), high[v]);
    }
}

using WindowKernel = void (*)(std::uint32_t*, std::int64_t, int, const WindowSums&, const std::uint32_t*,
                              const std::uint32_t*, const Modulus&);
using CrossKernel = void (*)(const std::uint32_t*, WindowSums&, const CrossRow&);

template <WindowKernel finish_window, CrossKernel add_cross>
void finish_in_windows(std::uint32_t* f, std::int64_t start, int count, const std::uint32_t* weights,
                       const std::uint32_t* inverses, const Modulus& modulus) {
    for (int first = 0; first < count; first += window) {
        WindowSums sums;
        const int here = count - first < window ? count - first : window;
        for (int i = 0; i < here; ++i) sums.low[i] = f[start + first + i];
        for (int earlier = 0; earlier < first; earlier += window) {
            add_cross(f + start + earlier, sums, CrossRow(weights, count, (first - earlier) / window));
        }
        finish_window(f, start + first, here, sums, weights, inverses, modulus);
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
__attribute__((target("avx512f"))) void sum_avx512(const std::uint32_t* weights, const std::uint32_t* f,
                                                  std::int64_t m, std::uint64_t& low, std::uint64_t& high) {
    const __m512i reverse = _mm512_set_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i mask = _mm512_set1_epi64(0xffffffff);
    __m512i lo = _mm512_setzero_si512(), hi = _mm512_setzero_si512();
    std::int64_t i = 1;
    for (; i + 15 <= m; i += 16) {
        const __m512i w = _mm512_loadu_si512(weights + i);
        const __m512i x = _mm512_maskz_permutexvar_epi32(0xffff, reverse, _mm512_loadu_si512(f + m - i - 15));
        const __m512i even = _mm512_maskz_mul_epu32(all8, w, x);
        const __m512i odd =
            _mm512_maskz_mul_epu32(all8, _mm512_maskz_srli_epi64(all8, w, 32), _mm512_maskz_srli_epi64(all8, x, 32));
        lo = _mm512_add_epi64(lo, _mm512_add_epi64(_mm512_and_si512(even, mask), _mm512_and_si512(odd, mask)));
        hi = _mm512_add_epi64(hi, _mm512_add_epi64(_mm512_maskz_srli_epi64(all8, even, 32),
                                                   _mm512_maskz_srli_epi64(all8, odd, 32)));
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

}  // namespace

void finish_by_sums(std::uint32_t* f, std::int64_t from, std::int64_t last, const std::uint32_t* weights,
                    const std::uint32_t* inverses, const Modulus& modulus, VectorPath path) {
    for (std::int64_t m = from; m <= last; ++m) {
        std::uint64_t low = 0, high = 0;
        switch (path) {
            case VectorPath::avx512: sum_avx512(weights, f, m, low, high); break;
            case VectorPath::avx2: sum_avx2(weights, f, m, low, high); break;
            case VectorPath::scalar: sum_scalar(weights, f, m, 1, low, high); break;
        }
        // Split sums stay far from wrapping: at most 2^26 terms of 32 bits each.
        const std::uint32_t sum = modulus.reduce_wide((static_cast<uint128>(high) << 32) + low);
        f[m] = modulus.reduce(static_cast<std::uint64_t>(sum) * inverses[m]);
    }
}

void finish_base_block(std::uint32_t* f, std::int64_t start, int count, const std::uint32_t* weights,
                       const std::uint32_t* inverses, const Modulus& modulus, VectorPath path) {
    switch (path) {
        case VectorPath::avx512:
            finish_in_windows<window_avx512, cross_avx512>(f, start, count, weights, inverses, modulus);
            return;
        case VectorPath::avx2:
            finish_in_windows<window_avx2, cross_avx2>(f, start, count, weights, inverses, modulus);
            return;
        case VectorPath::scalar: finish_scalar(f, start, count, weights, inverses, modulus); return;
    }
}

}  // namespace nimparts
