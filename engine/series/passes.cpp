// The series passes for each vector path. The vector kernels are compiled with
// function target attributes, so the rest of the binary stays baseline x86-64 and
// the kernels run only where vector_path_supported says they may.
#include "engine/series/passes.hpp"

#include <immintrin.h>

#include <algorithm>
#include <type_traits>

#include "engine/arith/lanes.hpp"
#include "engine/arith/kernels.hpp"
#include "engine/arith/modular.hpp"

namespace nimparts {

namespace {

template <PassOp op>
inline std::uint32_t combine(std::uint32_t a, std::uint32_t b, std::uint32_t prime) {
    if constexpr (op == PassOp::sum) {
        return add_mod(a, b, prime);
    } else {
        return sub_mod(a, b, prime);
    }
}

template <PassOp op>
void scalar_tail(std::uint32_t* words, std::int64_t from, std::int32_t j, std::int32_t n,
                 std::uint32_t prime) {
    for (std::int64_t i = from; i <= n; ++i) words[i] = combine<op>(words[i], words[i - j], prime);
}

// Words from `from` on, one at a time, until words + i is aligned to `bytes` (or
// the pass ends); returns the first index not done.
template <PassOp op>
std::int64_t align_head(std::uint32_t* words, std::int64_t from, std::int32_t j, std::int32_t n,
                        std::uint32_t prime, std::uintptr_t bytes) {
    std::int64_t i = from;
    while (i <= n && (reinterpret_cast<std::uintptr_t>(words + i) & (bytes - 1)) != 0) {
        words[i] = combine<op>(words[i], words[i - j], prime);
        ++i;
    }
    return i;
}

// The blocks store to aligned addresses: a store that splits a cache line costs
// as much as two, and the pass is bound by its loads and stores.
template <PassOp op>
__attribute__((target("avx2"))) void blocked_pass_avx2(std::uint32_t* words, std::int32_t j,
                                                       std::int32_t n, std::uint32_t prime,
                                                       const Modulus& modulus) {
    const __m256i p8 = _mm256_load_si256(reinterpret_cast<const __m256i*>(modulus.lanes));
    std::int64_t i = align_head<op>(words, j, j, n, prime, 32);
    for (; i + 7 <= n; i += 8) {
        const __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(words + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + i - j));
        const __m256i r = op == PassOp::sum ? add_mod8(a, b, p8) : sub_mod8(a, b, p8);
        _mm256_store_si256(reinterpret_cast<__m256i*>(words + i), r);
    }
    scalar_tail<op>(words, i, j, n, prime);
}

// Two passes of strides a < b in one sweep, by the recurrence of the product of
// both factors: z_i = x_i + s_a z_(i-a) + s_b z_(i-b) - s_a s_b z_(i-a-b), where
// s = +1 for a sum pass and -1 for a difference pass. Every z it reads lies at
// least a >= 8 words below, so blocks read only finished words, and the words are
// exactly those of the two passes in turn; but each word is loaded and stored once
// instead of twice, which is what bounds the passes.
template <PassOp op_a, PassOp op_b>
inline std::uint32_t pair_word(const std::uint32_t* z, std::uint32_t x, std::int64_t i, std::int32_t a,
                               std::int32_t b, std::uint32_t prime) {
    constexpr PassOp op_ab = op_a == op_b ? PassOp::difference : PassOp::sum;
    std::uint32_t value = combine<op_a>(x, z[i - a], prime);
    if (i >= b) value = combine<op_b>(value, z[i - b], prime);
    if (i >= a + b) value = combine<op_ab>(value, z[i - a - b], prime);
    return value;
}

template <PassOp op>
__attribute__((target("avx2"), always_inline)) inline __m256i combine8(__m256i x, __m256i y, __m256i p8) {
    return op == PassOp::sum ? add_mod8(x, y, p8) : sub_mod8(x, y, p8);
}

template <PassOp op_a, PassOp op_b>
__attribute__((target("avx2"))) void blocked_pair_avx2(std::uint32_t* z, std::int32_t a, std::int32_t b,
                                                       std::int32_t n, std::uint32_t prime,
                                                       const Modulus& modulus) {
    constexpr PassOp op_ab = op_a == op_b ? PassOp::difference : PassOp::sum;
    const __m256i p8 = _mm256_load_si256(reinterpret_cast<const __m256i*>(modulus.lanes));
    auto word = [&](std::int64_t i) { z[i] = pair_word<op_a, op_b>(z, z[i], i, a, b, prime); };
    auto aligned = [&](std::int64_t i) { return (reinterpret_cast<std::uintptr_t>(z + i) & 31) == 0; };
    std::int64_t i = a;
    for (; i <= n && i < b; ++i) word(i);
    // Words below a + b have no third term.
    const std::int64_t two_terms_end = std::min<std::int64_t>(std::int64_t{a} + b, std::int64_t{n} + 1);
    for (; i < two_terms_end && !aligned(i); ++i) word(i);
    for (; i + 8 <= two_terms_end; i += 8) {
        __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(z + i));
        v = combine8<op_a>(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(z + i - a)), p8);
        v = combine8<op_b>(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(z + i - b)), p8);
        _mm256_store_si256(reinterpret_cast<__m256i*>(z + i), v);
    }
    for (; i < two_terms_end; ++i) word(i);
    for (; i <= n && !aligned(i); ++i) word(i);
    for (; i + 7 <= n; i += 8) {
        __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(z + i));
        v = combine8<op_a>(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(z + i - a)), p8);
        v = combine8<op_b>(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(z + i - b)), p8);
        v = combine8<op_ab>(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(z + i - a - b)), p8);
        _mm256_store_si256(reinterpret_cast<__m256i*>(z + i), v);
    }
    for (; i <= n; ++i) word(i);
}

template <PassOp op>
__attribute__((target(NIMPARTS_AVX512_TARGET), always_inline)) inline __m512i combine16(__m512i x, __m512i y, __m512i p16) {
    return op == PassOp::sum ? add_mod16(x, y, p16) : sub_mod16(x, y, p16);
}

// blocked_pair_avx2 sixteen lanes wide: needs a >= 16.
template <PassOp op_a, PassOp op_b>
__attribute__((target(NIMPARTS_AVX512_TARGET))) void blocked_pair_avx512(std::uint32_t* z, std::int32_t a, std::int32_t b,
                                                           std::int32_t n, std::uint32_t prime,
                                                           const Modulus& modulus) {
    constexpr PassOp op_ab = op_a == op_b ? PassOp::difference : PassOp::sum;
    const __m512i p16 = _mm512_load_si512(modulus.lanes);
    auto word = [&](std::int64_t i) { z[i] = pair_word<op_a, op_b>(z, z[i], i, a, b, prime); };
    auto aligned = [&](std::int64_t i) { return (reinterpret_cast<std::uintptr_t>(z + i) & 63) == 0; };
    std::int64_t i = a;
    for (; i <= n && i < b; ++i) word(i);
    const std::int64_t two_terms_end = std::min<std::int64_t>(std::int64_t{a} + b, std::int64_t{n} + 1);
    for (; i < two_terms_end && !aligned(i); ++i) word(i);
    for (; i + 16 <= two_terms_end; i += 16) {
        __m512i v = _mm512_load_si512(z + i);
        v = combine16<op_a>(v, _mm512_loadu_si512(z + i - a), p16);
        v = combine16<op_b>(v, _mm512_loadu_si512(z + i - b), p16);
        _mm512_store_si512(z + i, v);
    }
    for (; i < two_terms_end; ++i) word(i);
    for (; i <= n && !aligned(i); ++i) word(i);
    for (; i + 15 <= n; i += 16) {
        __m512i v = _mm512_load_si512(z + i);
        v = combine16<op_a>(v, _mm512_loadu_si512(z + i - a), p16);
        v = combine16<op_b>(v, _mm512_loadu_si512(z + i - b), p16);
        v = combine16<op_ab>(v, _mm512_loadu_si512(z + i - a - b), p16);
        _mm512_store_si512(z + i, v);
    }
    for (; i <= n; ++i) word(i);
}

// The tail is one masked block: it lies within words j .. n and is narrower than
// the stride, so it reads only finished words.
template <PassOp op>
__attribute__((target(NIMPARTS_AVX512_TARGET))) void blocked_pass_avx512(std::uint32_t* words, std::int32_t j,
                                                            std::int32_t n, std::uint32_t prime,
                                                            const Modulus& modulus) {
    const __m512i p16 = _mm512_load_si512(modulus.lanes);
    std::int64_t i = align_head<op>(words, j, j, n, prime, 64);
    for (; i + 15 <= n; i += 16) {
        const __m512i a = _mm512_load_si512(words + i);
        const __m512i b = _mm512_loadu_si512(words + i - j);
        _mm512_store_si512(words + i, op == PassOp::sum ? add_mod16(a, b, p16)
                                                         : sub_mod16(a, b, p16));
    }
    const std::int64_t left = n - i + 1;
    if (left > 0) {
        const __mmask16 mask = static_cast<__mmask16>((1u << left) - 1u);
        const __m512i a = _mm512_maskz_loadu_epi32(mask, words + i);
        const __m512i b = _mm512_maskz_loadu_epi32(mask, words + i - j);
        _mm512_mask_storeu_epi32(words + i, mask,
                                 op == PassOp::sum ? add_mod16(a, b, p16) : sub_mod16(a, b, p16));
    }
}

}  // namespace

namespace {

// Calls call with the operation as a compile-time constant, for the kernels
// instantiated per operation.
template <class Call>
void with_op(PassOp op, Call&& call) {
    if (op == PassOp::sum) {
        call(std::integral_constant<PassOp, PassOp::sum>{});
    } else {
        call(std::integral_constant<PassOp, PassOp::difference>{});
    }
}

}  // namespace

void scalar_pass(std::uint32_t* words, std::int32_t j, std::int32_t n, const Modulus& modulus, PassOp op) {
    with_op(op, [&](auto o) { scalar_tail<o.value>(words, j, j, n, modulus.prime); });
}

namespace {

void blocked_pass(std::uint32_t* words, std::int32_t j, std::int32_t n, const Modulus& modulus, PassOp op) {
    with_op(op, [&](auto o) { blocked_pass_avx2<o.value>(words, j, n, modulus.prime, modulus); });
}

void blocked_pass16(std::uint32_t* words, std::int32_t j, std::int32_t n, const Modulus& modulus, PassOp op) {
    with_op(op, [&](auto o) { blocked_pass_avx512<o.value>(words, j, n, modulus.prime, modulus); });
}

void blocked_pair_pass(std::uint32_t* words, std::int32_t a, std::int32_t b, std::int32_t n, const Modulus& modulus,
                       PassOp op_a, PassOp op_b) {
    with_op(op_a, [&](auto first) {
        with_op(op_b, [&](auto second) {
            blocked_pair_avx2<first.value, second.value>(words, a, b, n, modulus.prime, modulus);
        });
    });
}

void blocked_pair_pass16(std::uint32_t* words, std::int32_t a, std::int32_t b, std::int32_t n, const Modulus& modulus,
                         PassOp op_a, PassOp op_b) {
    with_op(op_a, [&](auto first) {
        with_op(op_b, [&](auto second) {
            blocked_pair_avx512<first.value, second.value>(words, a, b, n, modulus.prime, modulus);
        });
    });
}

}  // namespace

// A block of lanes must read only words finished earlier in the same pass, so
// each width takes strides of at least its lane count.
const PassKernels pass_scalar_kernels = {.min_stride = 1, .pass = scalar_pass, .pair_pass = nullptr};
const PassKernels pass_avx2_kernels = {.min_stride = 8, .pass = blocked_pass, .pair_pass = blocked_pair_pass};
const PassKernels pass_avx512_kernels = {.min_stride = 16, .pass = blocked_pass16, .pair_pass = blocked_pair_pass16};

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
