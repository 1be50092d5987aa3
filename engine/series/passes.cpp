// The series passes of the scalar and AVX2 paths, and the choice of a width per
// stride (the sixteen-lane kernels are in passes_avx512.cpp). The vector kernels
// are compiled for their own target, so the rest of the binary stays baseline
// x86-64 and the kernels run only where vector_path_supported says they may.
#include "engine/series/passes.hpp"

#include <immintrin.h>

#include <algorithm>
#include <type_traits>

#include "engine/arith/kernels.hpp"
#include "engine/arith/lanes.hpp"
#include "engine/arith/modular.hpp"
#include "engine/series/pass_words.hpp"

namespace nimparts {

void scalar_pass(std::uint32_t* words, std::int32_t j, std::int32_t n, const Modulus& modulus, PassOp op) {
    const std::uint32_t prime = modulus.prime;
    with_op(op, [&](auto o) { scalar_tail<o.value>(words, j, j, n, prime); });
}

namespace {

// The blocks store to aligned addresses: a store that splits a cache line costs
// as much as two, and the pass is bound by its loads and stores.
template <PassOp op>
__attribute__((target("avx2"))) void blocked_pass_avx2(std::uint32_t* words, std::int32_t j, std::int32_t n,
                                                       const Modulus& modulus) {
    const std::uint32_t prime = modulus.prime;
    const __m256i p8 = prime_lanes8(modulus);
    std::int64_t i = align_head<op>(words, j, j, n, prime, 32);
    for (; i + 7 <= n; i += 8) {
        const __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(words + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + i - j));
        const __m256i r = op == PassOp::sum ? add_mod8(a, b, p8) : sub_mod8(a, b, p8);
        _mm256_store_si256(reinterpret_cast<__m256i*>(words + i), r);
    }
    scalar_tail<op>(words, i, j, n, prime);
}

void blocked_pass(std::uint32_t* words, std::int32_t j, std::int32_t n, const Modulus& modulus, PassOp op) {
    with_op(op, [&](auto o) { blocked_pass_avx2<o.value>(words, j, n, modulus); });
}

}  // namespace

}  // namespace nimparts

// The width's lane operations for the pair pass written once.
#pragma GCC push_options
#pragma GCC target("avx2")

namespace nimparts {
namespace {

struct PassLanes8 {
    using Vector = __m256i;
    static constexpr int width = 8;
    static Vector broadcast(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
    static Vector load(const std::uint32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
    static Vector loadu(const std::uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void store(std::uint32_t* p, Vector v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }
    static Vector add_mod(Vector a, Vector b, Vector p) { return add_mod8(a, b, p); }
    static Vector sub_mod(Vector a, Vector b, Vector p) { return sub_mod8(a, b, p); }
};

}  // namespace
}  // namespace nimparts

#include "engine/series/pass_width_kernels.hpp"

#pragma GCC pop_options

namespace nimparts {

// A block of lanes must read only words finished earlier in the same pass, so
// each width takes strides of at least its lane count.
const PassKernels pass_scalar_kernels = {.min_stride = 1, .pass = scalar_pass, .pair_pass = nullptr};
const PassKernels pass_avx2_kernels = {.min_stride = 8, .pass = blocked_pass, .pair_pass = blocked_pair_pass<PassLanes8>};

void run_pass(const Kernels& kernels, std::uint32_t* words, std::int32_t j, std::int32_t n, const Modulus& modulus,
              PassOp op) {
    for (const PassKernels* width : kernels.passes) {
        if (j >= width->min_stride) return width->pass(words, j, n, modulus, op);
    }
}

void run_pair_pass(const Kernels& kernels, std::uint32_t* words, std::int32_t a, std::int32_t b, std::int32_t n,
                   const Modulus& modulus, PassOp op_a, PassOp op_b) {
    for (const PassKernels* width : kernels.passes) {
        if (a >= width->min_stride && width->pair_pass) return width->pair_pass(words, a, b, n, modulus, op_a, op_b);
    }
    run_pass(kernels, words, a, n, modulus, op_a);
    run_pass(kernels, words, b, n, modulus, op_b);
}

std::int32_t pair_pass_min_stride(const Kernels& kernels) {
    std::int32_t shortest = 0;
    for (const PassKernels* width : kernels.passes) {
        if (width->pair_pass) shortest = width->min_stride;
    }
    return shortest;
}

}  // namespace nimparts
