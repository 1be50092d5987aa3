// The series passes for each vector path. The vector kernels are compiled with
// function target attributes, so the rest of the binary stays baseline x86-64 and
// the kernels run only where vector_path_supported says they may.
#include "engine/passes.hpp"

#include <immintrin.h>

#include "engine/lanes.hpp"
#include "engine/modular.hpp"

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
                                                       const LaneModulus& modulus) {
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

// The tail is one masked block: it lies within words j .. n and is narrower than
// the stride, so it reads only finished words.
template <PassOp op>
__attribute__((target("avx512f"))) void blocked_pass_avx512(std::uint32_t* words, std::int32_t j,
                                                            std::int32_t n, std::uint32_t prime,
                                                            const LaneModulus& modulus) {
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

LaneModulus make_lane_modulus(std::uint32_t prime) {
    LaneModulus modulus{};
    for (auto& lane : modulus.lanes) lane = prime;
    return modulus;
}

void scalar_pass(std::uint32_t* words, std::int32_t j, std::int32_t n, std::uint32_t prime,
                 PassOp op) {
    if (op == PassOp::sum) {
        scalar_tail<PassOp::sum>(words, j, j, n, prime);
    } else {
        scalar_tail<PassOp::difference>(words, j, j, n, prime);
    }
}

void blocked_pass(std::uint32_t* words, std::int32_t j, std::int32_t n, std::uint32_t prime,
                  const LaneModulus& p8, PassOp op) {
    if (op == PassOp::sum) {
        blocked_pass_avx2<PassOp::sum>(words, j, n, prime, p8);
    } else {
        blocked_pass_avx2<PassOp::difference>(words, j, n, prime, p8);
    }
}

void blocked_pass16(std::uint32_t* words, std::int32_t j, std::int32_t n, std::uint32_t prime,
                    const LaneModulus& p16, PassOp op) {
    if (op == PassOp::sum) {
        blocked_pass_avx512<PassOp::sum>(words, j, n, prime, p16);
    } else {
        blocked_pass_avx512<PassOp::difference>(words, j, n, prime, p16);
    }
}

void run_pass(VectorPath path, std::uint32_t* words, std::int32_t j, std::int32_t n,
              std::uint32_t prime, const LaneModulus& modulus, PassOp op) {
    if (path == VectorPath::avx512 && j >= 16) {
        blocked_pass16(words, j, n, prime, modulus, op);
    } else if (path != VectorPath::scalar && j >= 8) {
        blocked_pass(words, j, n, prime, modulus, op);
    } else {
        scalar_pass(words, j, n, prime, op);
    }
}

}  // namespace nimparts
