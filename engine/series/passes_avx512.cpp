// The series passes sixteen lanes wide, for AVX-512F processors: a pass with a
// masked tail, and the pair pass written once for every width.
#include <immintrin.h>

#include <algorithm>
#include <type_traits>

#include "engine/arith/lanes.hpp"
#include "engine/arith/modular.hpp"
#include "engine/series/pass_words.hpp"
#include "engine/series/passes.hpp"

namespace nimparts {

namespace {

// The tail is one masked block: it lies within words j .. n and is narrower than
// the stride, so it reads only finished words.
template <PassOp op>
__attribute__((target(NIMPARTS_AVX512_TARGET))) void blocked_pass_avx512(std::uint32_t* words, std::int32_t j,
                                                                          std::int32_t n, const Modulus& modulus) {
    const std::uint32_t prime = modulus.prime;
    const __m512i p16 = prime_lanes16(modulus);
    std::int64_t i = align_head<op>(words, j, j, n, prime, 64);
    for (; i + 15 <= n; i += 16) {
        const __m512i a = _mm512_load_si512(words + i);
        const __m512i b = _mm512_loadu_si512(words + i - j);
        _mm512_store_si512(words + i, op == PassOp::sum ? add_mod16(a, b, p16) : sub_mod16(a, b, p16));
    }
    const std::int64_t left = n - i + 1;
    if (left > 0) {
        const __mmask16 mask = static_cast<__mmask16>((1u << left) - 1u);
        const __m512i a = _mm512_maskz_loadu_epi32(mask, words + i);
        const __m512i b = _mm512_maskz_loadu_epi32(mask, words + i - j);
        _mm512_mask_storeu_epi32(words + i, mask, op == PassOp::sum ? add_mod16(a, b, p16) : sub_mod16(a, b, p16));
    }
}

void blocked_pass16(std::uint32_t* words, std::int32_t j, std::int32_t n, const Modulus& modulus, PassOp op) {
    with_op(op, [&](auto o) { blocked_pass_avx512<o.value>(words, j, n, modulus); });
}

}  // namespace

}  // namespace nimparts

NIMPARTS_AVX512_PUSH_TARGET

namespace nimparts {
namespace {

struct PassLanes16 {
    using Vector = __m512i;
    static constexpr int width = 16;
    static Vector broadcast(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
    static Vector load(const std::uint32_t* p) { return _mm512_load_si512(p); }
    static Vector loadu(const std::uint32_t* p) { return _mm512_loadu_si512(p); }
    static void store(std::uint32_t* p, Vector v) { _mm512_store_si512(p, v); }
    static Vector add_mod(Vector a, Vector b, Vector p) { return add_mod16(a, b, p); }
    static Vector sub_mod(Vector a, Vector b, Vector p) { return sub_mod16(a, b, p); }
};

}  // namespace
}  // namespace nimparts

#include "engine/series/pass_width_kernels.hpp"

#pragma GCC pop_options

namespace nimparts {

const PassKernels pass_avx512_kernels = {.min_stride = 16, .pass = blocked_pass16,
                                         .pair_pass = blocked_pair_pass<PassLanes16>};

}  // namespace nimparts
