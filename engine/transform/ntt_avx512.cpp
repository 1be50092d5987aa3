// The AVX-512 kernels of the transforms: sixteen 32-bit lanes.
#include <immintrin.h>

#include <algorithm>

#include "engine/arith/modular.hpp"
#include "engine/arith/montgomery_lanes.hpp"
#include "engine/transform/ntt_kernels.hpp"
#include "engine/transform/crt.hpp"

namespace nimparts {

namespace {

using namespace lanes;

// The levels of half-length 32 down to 1 in registers: 32, between two blocks
// of 32 words (register_levels_of), and the five of half-length 16, 8, 4, 2
// and 1 within a block. At half-length h the 16 butterflies of the 32 words sit in lane k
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

// `runs` runs of 64 words through the six levels of half-length 32 down to 1
// (forward; the inverse from 1 up), side by side: each run's levels are one
// chain of dependent products and permutations, so the other runs beside it
// keep the units busy while one waits. A run is two blocks of 32 words (b, the
// even one, and b + 1), each held as U and V: at half-length 32 block b's U
// meets block b + 1's U and V meets V, word for word, with the level's
// twiddles w32 (words 0 .. 15 of them for U, 16 .. 31 for V); the five levels
// below work within a block, in the layouts above.
template <bool forward, int runs>
__attribute__((target(NIMPARTS_AVX512_TARGET), always_inline)) inline void register_levels_of(
    std::uint32_t* a, const __m512i (&moves)[small_levels + 1][2], const __m512i (&w)[small_levels],
    const __m512i (&w32)[2], const MontgomeryLanes16& l) {
    constexpr int blocks = 2 * runs;
    __m512i u[blocks], v[blocks];
    for (int b = 0; b < blocks; ++b) {
        u[b] = load16(a + 32 * b);
        v[b] = load16(a + 32 * b + 16);
    }
    if constexpr (forward) {
        for (int b = 0; b < blocks; b += 2) {
            const __m512i du = mul16(sub_lazy16(u[b], u[b + 1], l), w32[0], l);
            const __m512i dv = mul16(sub_lazy16(v[b], v[b + 1], l), w32[1], l);
            u[b] = add16(u[b], u[b + 1], l);
            v[b] = add16(v[b], v[b + 1], l);
            u[b + 1] = du;
            v[b + 1] = dv;
        }
    }
    for (int level = 0; level < small_levels; ++level) {
        const int h = small_half(forward, level);
        for (int b = 0; b < blocks; ++b) {
            if (!forward || level > 0) {  // natural order is already the layout of h = 16
                const __m512i next_u = _mm512_permutex2var_epi32(u[b], moves[level][0], v[b]);
                v[b] = _mm512_permutex2var_epi32(u[b], moves[level][1], v[b]);
                u[b] = next_u;
            }
            // At half-length 1 the twiddle is 1 (its Montgomery form), so the
            // product is skipped: the same words.
            if constexpr (forward) {
                const __m512i d = h == 1 ? sub16(u[b], v[b], l) : mul16(sub_lazy16(u[b], v[b], l), w[level], l);
                u[b] = add16(u[b], v[b], l);
                v[b] = d;
            } else {
                const __m512i t = h == 1 ? v[b] : mul16(v[b], w[level], l);
                v[b] = sub16(u[b], t, l);
                u[b] = add16(u[b], t, l);
            }
        }
    }
    if constexpr (forward) {
        for (int b = 0; b < blocks; ++b) {
            store16(a + 32 * b, _mm512_permutex2var_epi32(u[b], moves[small_levels][0], v[b]));
            store16(a + 32 * b + 16, _mm512_permutex2var_epi32(u[b], moves[small_levels][1], v[b]));
        }
    } else {
        // The inverse leaves each block in natural order: half-length 32 meets
        // the words where they belong.
        for (int b = 0; b < blocks; b += 2) {
            const __m512i tu = mul16(u[b + 1], w32[0], l), tv = mul16(v[b + 1], w32[1], l);
            store16(a + 32 * b, add16(u[b], tu, l));
            store16(a + 32 * b + 16, add16(v[b], tv, l));
            store16(a + 32 * b + 32, sub16(u[b], tu, l));
            store16(a + 32 * b + 48, sub16(v[b], tv, l));
        }
    }
}

// rows: the table's repeated twiddles (NttTables::forward_lanes or
// inverse_lanes); twiddles: the table itself (NttTables::forward or inverse),
// whose words from 32 on are half-length 32's.
template <bool forward>
__attribute__((target(NIMPARTS_AVX512_TARGET))) void avx512_register_levels(std::uint32_t* a, std::size_t n,
                                                                            const std::uint32_t* rows,
                                                                            const std::uint32_t* twiddles,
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
    const __m512i w32[2] = {load16(twiddles + 32), load16(twiddles + 48)};
    std::size_t i = 0;
    for (; i + 256 <= n; i += 256) register_levels_of<forward, 4>(a + i, moves, w, w32, l);
    for (; i < n; i += 64) register_levels_of<forward, 1>(a + i, moves, w, w32, l);  // shorter transforms
}

__attribute__((target(NIMPARTS_AVX512_TARGET))) void forward_avx512_register_levels(std::uint32_t* a, std::size_t n,
                                                                                    const std::uint32_t* rows,
                                                                                    const std::uint32_t* twiddles,
                                                                                    const Montgomery& mont) {
    avx512_register_levels<true>(a, n, rows, twiddles, mont);
}

__attribute__((target(NIMPARTS_AVX512_TARGET))) void inverse_avx512_register_levels(std::uint32_t* a, std::size_t n,
                                                                                    const std::uint32_t* rows,
                                                                                    const std::uint32_t* twiddles,
                                                                                    const Montgomery& mont) {
    avx512_register_levels<false>(a, n, rows, twiddles, mont);
}

// The width's lane operations for the kernels written once.
NIMPARTS_AVX512_PUSH_TARGET

struct Lanes16 {
    using Vector = __m512i;
    using Lanes = MontgomeryLanes16;
    static constexpr std::size_t width = 16;
    static Lanes montgomery_lanes(const Montgomery& mont) { return lanes16_of(mont); }
    static Vector load(const std::uint32_t* p) { return load16(p); }
    static void store(std::uint32_t* p, Vector v) { store16(p, v); }
    static Vector broadcast(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
    static Vector add(Vector a, Vector b, const Lanes& m) { return add16(a, b, m); }
    static Vector sub(Vector a, Vector b, const Lanes& m) { return sub16(a, b, m); }
    static Vector sub_lazy(Vector a, Vector b, const Lanes& m) { return sub_lazy16(a, b, m); }
    static Vector mul(Vector a, Vector b, const Lanes& m) { return mul16(a, b, m); }
    static Vector mul2(Vector a, Vector b, Vector c, Vector d, const Lanes& m) { return mul2_16(a, b, c, d, m); }
    static Vector add_mod(Vector a, Vector b, Vector p) { return add_mod16(a, b, p); }
    static Vector lower(Vector x, Vector m) { return _mm512_maskz_min_epu32(all_lanes16, x, _mm512_sub_epi32(x, m)); }
    static Vector reduce_once(Vector x, const Lanes& m) { return lanes::reduce_once(x, m); }
    static Vector plus(Vector a, Vector b) { return _mm512_add_epi32(a, b); }
};

}  // namespace

}  // namespace nimparts

#include "engine/transform/ntt_width_kernels.hpp"

#pragma GCC pop_options

namespace nimparts {

const NttWidthKernels ntt_avx512_kernels = {
    .forward_level = forward_level<Lanes16>,
    .inverse_level = inverse_level<Lanes16>,
    .min_level_len = 16,
    .forward_level_pair = forward_level_pair<Lanes16>,
    .inverse_level_pair = inverse_level_pair<Lanes16>,
    // In the first-level cache two single levels are as fast; beyond it
    // the pair, which loads and stores each word once.
    .min_pair_len = 512,
    .forward_register_levels = forward_avx512_register_levels,
    .inverse_register_levels = inverse_avx512_register_levels,
    .register_len = 32,
    .register_min_n = 64,
    .mul_sum_rows = mul_sum_rows<Lanes16>,
    .mul = mul<Lanes16>,
    .scale = scale<Lanes16>,
    .add_residues = add_residues<Lanes16>,
    .reduce = reduce<Lanes16>,
    .crt = crt<Lanes16>,
};

}  // namespace nimparts
