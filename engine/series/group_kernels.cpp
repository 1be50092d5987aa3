// The top series' kernels of the scalar and AVX2 paths (grouping.hpp): the
// factor passes of the character products, in place from the top down, one
// factor or the two of one bit at a time; the exact passes of C^2, out of place
// so that they vectorize; the half products n C^2 / 2 added to the weights; and
// the Shoup sums of the terms. The sixteen-lane forms are in group_avx512.cpp.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "engine/arith/lanes.hpp"
#include "engine/arith/modular.hpp"
#include "engine/series/grouping.hpp"
#include "engine/series/rep_signs.hpp"

namespace nimparts {

namespace {

// One factor 1 + e x^shift on words 0 .. degree, in place: from the top down,
// so that every a[i - shift] read is still the word before the pass. Out of
// place, each pass would also copy its first `shift` words, which at the last
// bits is most of the product.
void factor_pass_scalar(std::uint32_t* a, std::int64_t shift, std::int64_t degree, bool negative, const Modulus& modulus) {
    const std::uint32_t p = modulus.prime;
    if (negative) {
        for (std::int64_t i = degree; i >= shift; --i) a[i] = sub_mod(a[i], a[i - shift], p);
    } else {
        for (std::int64_t i = degree; i >= shift; --i) a[i] = add_mod(a[i], a[i - shift], p);
    }
}

// Eight words at a time where the shift keeps what a block reads below it.
__attribute__((target("avx2"))) void factor_pass_avx2(std::uint32_t* a, std::int64_t shift, std::int64_t degree,
                                                      bool negative, const Modulus& modulus) {
    const std::uint32_t p = modulus.prime;
    std::int64_t end = degree + 1;  // words [shift, end) are still to do
    if (shift >= 8) {
        const __m256i prime = _mm256_set1_epi32(static_cast<int>(p));
        for (; end - 8 >= shift; end -= 8) {
            __m256i* at = reinterpret_cast<__m256i*>(a + end - 8);
            const __m256i x = _mm256_loadu_si256(at);
            const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + end - 8 - shift));
            _mm256_storeu_si256(at, negative ? sub_mod8(x, y, prime) : add_mod8(x, y, prime));
        }
    }
    factor_pass_scalar(a, shift, end - 1, negative, modulus);
}

// Two factors of one bit at once, (1 + e x^s1)(1 + e x^s2) = 1 + e x^s1 +
// e x^s2 + x^(s1 + s2) with s1 <= s2, in place from the top down as one pass:
// the long products are larger than the second-level cache, and one pass over
// them in place of two halves the words that stream through it.
[[gnu::always_inline]] inline std::uint32_t pair_word(const std::uint32_t* a, std::int64_t i, std::int64_t s1,
                                                      std::int64_t s2, bool negative, std::uint32_t p) {
    std::uint32_t v = a[i];
    if (i >= s1) v = negative ? sub_mod(v, a[i - s1], p) : add_mod(v, a[i - s1], p);
    if (i >= s2) v = negative ? sub_mod(v, a[i - s2], p) : add_mod(v, a[i - s2], p);
    if (i >= s1 + s2) v = add_mod(v, a[i - s1 - s2], p);
    return v;
}

void factor_pair_pass_scalar(std::uint32_t* a, std::int64_t s1, std::int64_t s2, std::int64_t degree, bool negative,
                             const Modulus& modulus) {
    const std::uint32_t p = modulus.prime;
    for (std::int64_t i = degree; i >= s1; --i) a[i] = pair_word(a, i, s1, s2, negative, p);
}

__attribute__((target("avx2"), always_inline)) inline __m256i tap8(__m256i v, const std::uint32_t* at, bool negative,
                                                                   __m256i prime) {
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    return negative ? sub_mod8(v, y, prime) : add_mod8(v, y, prime);
}

// Eight words at a time where s1 >= 8, in three stretches: words that take all
// three shifted terms, those below s1 + s2 that take two, those below s2 that
// take one; the words where a block would straddle two stretches one by one.
__attribute__((target("avx2"))) void factor_pair_pass_avx2(std::uint32_t* a, std::int64_t s1, std::int64_t s2,
                                                           std::int64_t degree, bool negative, const Modulus& modulus) {
    const std::uint32_t p = modulus.prime;
    if (s1 < 8) return factor_pair_pass_scalar(a, s1, s2, degree, negative, modulus);
    const __m256i prime = _mm256_set1_epi32(static_cast<int>(p));
    std::int64_t end = degree + 1;  // words [s1, end) are still to do
    auto finish_down_to = [&](std::int64_t low) {
        for (; end > std::max(low, s1); --end) a[end - 1] = pair_word(a, end - 1, s1, s2, negative, p);
    };
    for (; end - 8 >= s1 + s2; end -= 8) {
        std::uint32_t* at = a + end - 8;
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        v = tap8(v, at - s1, negative, prime);
        v = tap8(v, at - s2, negative, prime);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), tap8(v, at - s1 - s2, false, prime));
    }
    finish_down_to(s1 + s2);
    for (; end - 8 >= s2; end -= 8) {
        std::uint32_t* at = a + end - 8;
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        v = tap8(v, at - s1, negative, prime);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), tap8(v, at - s2, negative, prime));
    }
    finish_down_to(s2);
    for (; end - 8 >= s1; end -= 8) {
        std::uint32_t* at = a + end - 8;
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), tap8(v, at - s1, negative, prime));
    }
    finish_down_to(s1);
}


// The passes of C^2 = prod_b (1 + 2 e_b y + y^2), y = x^(2^b), whose coefficients
// are small integers (below W in magnitude): exact in 32 bits, out of place so
// that they vectorize. Returns the buffer that holds the result.
[[gnu::always_inline]] inline std::int32_t* square_passes(std::int32_t r, int bits, std::int64_t len,
                                                          std::int32_t* from, std::int32_t* to) {
    from[0] = 1;
    std::int64_t degree = 0;
    for (int b = 0; b < bits; ++b) {
        const std::int64_t step = std::int64_t{1} << b;
        const std::int32_t twice = rep_parity(r, static_cast<std::int32_t>(step)) ? -2 : 2;
        degree = std::min(len - 1, degree + 2 * step);
        const std::int32_t* __restrict a = from;
        std::int32_t* __restrict c = to;
        const std::int64_t one = std::min(degree + 1, step), two = std::min(degree + 1, 2 * step);
        for (std::int64_t i = 0; i < one; ++i) c[i] = a[i];
        for (std::int64_t i = one; i < two; ++i) c[i] = a[i] + twice * a[i - step];
        for (std::int64_t i = two; i <= degree; ++i) c[i] = a[i] + twice * a[i - step] + a[i - 2 * step];
        std::swap(from, to);
    }
    return from;
}

__attribute__((target("avx2"))) std::int32_t* square_passes_avx2(std::int32_t r, int bits, std::int64_t len,
                                                                 std::int32_t* from, std::int32_t* to) {
    return square_passes(r, bits, len, from, to);
}

std::int32_t* square_passes_scalar(std::int32_t r, int bits, std::int64_t len, std::int32_t* from, std::int32_t* to) {
    return square_passes(r, bits, len, from, to);
}

// weights[i] += (first + i) square[i] / 2 modulo PRIME, an integer below 2^49
// in magnitude.
void add_half_products_scalar(std::uint32_t* weights, std::int64_t first, const std::int32_t* square,
                              std::int64_t len, const Modulus& modulus) {
    const std::uint32_t p = modulus.prime;
    const std::int64_t bias = static_cast<std::int64_t>(p) << 20;  // makes every value positive
    for (std::int64_t i = 0; i < len; ++i) {
        const std::int64_t value = (first + i) * square[i] / 2 + bias;
        weights[i] = add_mod(weights[i], modulus.reduce(static_cast<std::uint64_t>(value)), p);
    }
}

// The same in doubles, four at a time: the value is exact below 2^53, the
// rounded quotient is off by at most one, and the fused remainder, an integer of
// magnitude below PRIME, comes out exactly.
__attribute__((target("avx2,fma"))) void add_half_products_avx2(std::uint32_t* weights, std::int64_t first,
                                                               const std::int32_t* square, std::int64_t len,
                                                               const Modulus& modulus) {
    const std::uint32_t p = modulus.prime;
    const double inverse_prime = 1.0 / p;
    const __m256d prime = _mm256_set1_pd(p), inverse = _mm256_set1_pd(inverse_prime), half = _mm256_set1_pd(0.5);
    const __m256d steps = _mm256_set_pd(3, 2, 1, 0);
    const __m128i lane_prime = _mm_set1_epi32(static_cast<int>(p));
    std::int64_t i = 0;
    for (; i + 4 <= len; i += 4) {
        const __m256d index = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(first + i)), steps);
        const __m256d c = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(square + i)));
        const __m256d value = _mm256_mul_pd(_mm256_mul_pd(index, c), half);
        const __m256d quotient =
            _mm256_round_pd(_mm256_mul_pd(value, inverse), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        __m128i rest = _mm256_cvtpd_epi32(_mm256_fnmadd_pd(quotient, prime, value));
        rest = _mm_add_epi32(rest, _mm_and_si128(_mm_srai_epi32(rest, 31), lane_prime));
        __m128i* at = reinterpret_cast<__m128i*>(weights + i);
        const __m128i sum = _mm_add_epi32(_mm_loadu_si128(at), rest);
        _mm_storeu_si128(at, _mm_min_epu32(sum, _mm_sub_epi32(sum, lane_prime)));
    }
    add_half_products_scalar(weights + i, first + i, square + i, len - i, modulus);
}

// out[i] = out[i] + c in[i] mod PRIME, for residues, with Shoup's quotient
// estimate: c' = floor(c 2^32 / PRIME) gives q = floor(in c' / 2^32), which
// falls short of floor(in c / PRIME) by at most one, so in c - q PRIME (taken
// mod 2^32) is the product or the product plus PRIME, below 2^32 since PRIME is
// below 2^31.
[[gnu::always_inline]] inline std::uint32_t shoup_product(std::uint32_t x, std::uint32_t c, std::uint32_t shoup,
                                                          std::uint32_t p) {
    const auto q = static_cast<std::uint32_t>((static_cast<std::uint64_t>(x) * shoup) >> 32);
    const std::uint32_t r = x * c - q * p;
    return r >= p ? r - p : r;
}

void mul_add_residues_scalar(std::uint32_t* __restrict out, const std::uint32_t* __restrict in, std::int64_t count,
                             std::uint32_t c, std::uint32_t shoup, const Modulus& modulus) {
    const std::uint32_t p = modulus.prime;
    for (std::int64_t i = 0; i < count; ++i) out[i] = add_mod(out[i], shoup_product(in[i], c, shoup, p), p);
}

__attribute__((target("avx2"))) void mul_add_residues_avx2(std::uint32_t* __restrict out,
                                                           const std::uint32_t* __restrict in, std::int64_t count,
                                                           std::uint32_t c, std::uint32_t shoup, const Modulus& modulus) {
    const std::uint32_t p = modulus.prime;
    const __m256i factor = _mm256_set1_epi32(static_cast<int>(c)), quotient = _mm256_set1_epi32(static_cast<int>(shoup));
    const __m256i prime = _mm256_set1_epi32(static_cast<int>(p));
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        // The high words of x c' in every lane: the even lanes' shifted down,
        // the odd lanes' already in place.
        const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(x, quotient), 32);
        const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(x, 32), quotient);
        const __m256i q = _mm256_blend_epi32(even, odd, 0xaa);
        __m256i r = _mm256_sub_epi32(_mm256_mullo_epi32(x, factor), _mm256_mullo_epi32(q, prime));
        r = _mm256_min_epu32(r, _mm256_sub_epi32(r, prime));
        __m256i* at = reinterpret_cast<__m256i*>(out + i);
        const __m256i sum = _mm256_add_epi32(_mm256_loadu_si256(at), r);
        _mm256_storeu_si256(at, _mm256_min_epu32(sum, _mm256_sub_epi32(sum, prime)));
    }
    mul_add_residues_scalar(out + i, in + i, count - i, c, shoup, modulus);
}

}  // namespace


const GroupKernels group_scalar_kernels = {
    .factor_pass = factor_pass_scalar,
    .factor_pair_pass = factor_pair_pass_scalar,
    .square_passes = square_passes_scalar,
    .add_half_products = add_half_products_scalar,
    .mul_add_residues = mul_add_residues_scalar,
};

const GroupKernels& group_avx2_kernels() {
    // The half products' vector remainder needs FMA beside AVX2.
    static const GroupKernels with_fma = {
        .factor_pass = factor_pass_avx2,
        .factor_pair_pass = factor_pair_pass_avx2,
        .square_passes = square_passes_avx2,
        .add_half_products = add_half_products_avx2,
        .mul_add_residues = mul_add_residues_avx2,
    };
    static const GroupKernels without_fma = [] {
        GroupKernels kernels = with_fma;
        kernels.add_half_products = add_half_products_scalar;
        return kernels;
    }();
    return __builtin_cpu_supports("fma") ? with_fma : without_fma;
}
}  // namespace nimparts
