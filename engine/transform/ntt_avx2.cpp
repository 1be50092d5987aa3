// The AVX2 kernels of the transforms: eight 32-bit lanes.
#include <immintrin.h>

#include <algorithm>

#include "engine/arith/modular.hpp"
#include "engine/arith/montgomery_lanes.hpp"
#include "engine/transform/ntt_kernels.hpp"
#include "engine/transform/crt.hpp"

namespace nimparts {

namespace {

using namespace lanes;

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

// Two eight-word chunks at p as their low halves (words 0..3 of each) and high
// halves (words 4..7), and back: the layout the half-length-4 butterfly takes.
struct Halves8 {
    __m256i low, high;
};

__attribute__((target("avx2"), always_inline)) inline Halves8 load_halves8(const std::uint32_t* p) {
    const __m256i x = load8(p), y = load8(p + 8);
    return {_mm256_permute2x128_si256(x, y, 0x20), _mm256_permute2x128_si256(x, y, 0x31)};
}

__attribute__((target("avx2"), always_inline)) inline void store_halves8(std::uint32_t* p, Halves8 h) {
    store8(p, _mm256_permute2x128_si256(h.low, h.high, 0x20));
    store8(p + 8, _mm256_permute2x128_si256(h.low, h.high, 0x31));
}

// The forward transform's last three levels (half-lengths 4, 2, 1) on one pair
// of chunks, w4 and w2 the twiddles of the first two.
struct ForwardLastLevels {
    __attribute__((target("avx2"), always_inline)) static Halves8 levels(Halves8 x, __m256i w4, __m256i w2,
                                                                         const MontgomeryLanes& l) {
        const __m256i u1 = add8(x.low, x.high, l), v1 = mul8(sub_lazy8(x.low, x.high, l), w4, l);
        const __m256i p = _mm256_unpacklo_epi64(u1, v1), q = _mm256_unpackhi_epi64(u1, v1);
        const __m256i p1 = adjacent_butterfly(add8(p, q, l), l);
        const __m256i q1 = adjacent_butterfly(mul8(sub_lazy8(p, q, l), w2, l), l);
        return {_mm256_unpacklo_epi64(p1, q1), _mm256_unpackhi_epi64(p1, q1)};
    }
};

// The inverse transform's first three levels (half-lengths 1, 2, 4).
struct InverseFirstLevels {
    __attribute__((target("avx2"), always_inline)) static Halves8 levels(Halves8 x, __m256i w4, __m256i w2,
                                                                         const MontgomeryLanes& l) {
        const __m256i p = adjacent_butterfly(_mm256_unpacklo_epi64(x.low, x.high), l);
        const __m256i q = mul8(adjacent_butterfly(_mm256_unpackhi_epi64(x.low, x.high), l), w2, l);
        const __m256i p1 = add8(p, q, l), q1 = sub8(p, q, l);
        const __m256i u = _mm256_unpacklo_epi64(p1, q1);
        const __m256i v = mul8(_mm256_unpackhi_epi64(p1, q1), w4, l);
        return {add8(u, v, l), sub8(u, v, l)};
    }
};

template <class Levels>
__attribute__((target("avx2"))) void register_levels_avx2(std::uint32_t* a, std::size_t n, const std::uint32_t* rows,
                                                          const std::uint32_t* /*twiddles: levels in rows alone*/,
                                                          const Montgomery& mont) {
    const MontgomeryLanes l = lanes_of(mont);
    const __m256i w4 = lane_row8(rows, 2), w2 = lane_row8(rows, 3);
    for (std::size_t i = 0; i < n; i += 16) store_halves8(a + i, Levels::levels(load_halves8(a + i), w4, w2, l));
}

// The width's lane operations for the kernels written once.
#pragma GCC push_options
#pragma GCC target("avx2")

struct Lanes8 {
    using Vector = __m256i;
    using Lanes = MontgomeryLanes;
    static constexpr std::size_t width = 8;
    static Lanes montgomery_lanes(const Montgomery& mont) { return lanes_of(mont); }
    static Vector load(const std::uint32_t* p) { return load8(p); }
    static void store(std::uint32_t* p, Vector v) { store8(p, v); }
    static Vector broadcast(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
    static Vector add(Vector a, Vector b, const Lanes& m) { return add8(a, b, m); }
    static Vector sub(Vector a, Vector b, const Lanes& m) { return sub8(a, b, m); }
    static Vector sub_lazy(Vector a, Vector b, const Lanes& m) { return sub_lazy8(a, b, m); }
    static Vector mul(Vector a, Vector b, const Lanes& m) { return mul8(a, b, m); }
    static Vector mul2(Vector a, Vector b, Vector c, Vector d, const Lanes& m) { return mul2_8(a, b, c, d, m); }
    static Vector add_mod(Vector a, Vector b, Vector p) { return add_mod8(a, b, p); }
    static Vector lower(Vector x, Vector m) { return _mm256_min_epu32(x, _mm256_sub_epi32(x, m)); }
    static Vector reduce_once(Vector x, const Lanes& m) { return lanes::reduce_once(x, m); }
    static Vector plus(Vector a, Vector b) { return _mm256_add_epi32(a, b); }
};

}  // namespace

}  // namespace nimparts

#include "engine/transform/ntt_width_kernels.hpp"

#pragma GCC pop_options

namespace nimparts {

const NttWidthKernels ntt_avx2_kernels = {
    .forward_level = forward_level<Lanes8>,
    .inverse_level = inverse_level<Lanes8>,
    .min_level_len = 8,
    .forward_level_pair = nullptr,
    .inverse_level_pair = nullptr,
    .min_pair_len = ~std::size_t{0},
    .forward_register_levels = register_levels_avx2<ForwardLastLevels>,
    .inverse_register_levels = register_levels_avx2<InverseFirstLevels>,
    .register_len = 4,
    .register_min_n = 16,
    .mul_sum_rows = mul_sum_rows<Lanes8>,
    .mul = mul<Lanes8>,
    .scale = scale<Lanes8>,
    .add_residues = add_residues<Lanes8>,
    .reduce = reduce<Lanes8>,
    .crt = crt<Lanes8>,
};

}  // namespace nimparts
