// The top series T of a group of four. With W = M/4 a power of two and c = 2r
// below W, the sign of a part hW + u (u < W) is that of u, and the sign of u is
// the product of the signs of its bits, so every class's signs are one
// polynomial C(x) = sum_{u<W} s_r(u) x^u = prod_{b} (1 + e_b x^(2^b)),
// e_b = s_r(2^b), shifted: s_h = x^(hW) C(x). With S = s_1 and R_k = S(x^k)/k,
// the class-1 odd-order log is Lambda_1 = S + R_3 + R_5 + R_7; below x^(8W) only
//
//   log cosh Lambda_1 = S^2/2 + S S(x^3)/3 + S S(x^5)/5 + S^2(x^3)/18
//                       - S^4/12 - S^3 S(x^3)/9 + S^6/45,
//   log cosh Lambda_2 = s_2^2/2,  log cosh Lambda_3 = s_3^2/2,
//
// survive (every other term has valuation 8W or more), and T adds s_1 s_2 s_3.
// In terms of C (C^2(x^3) = S^2(x^3) as x^(6W) C(x^3)^2):
//
//   T = x^(2W) C^2/2 + x^(4W) (C C(x^3)/3 - C^4/12 + C^2/2)
//       + x^(6W) (C C(x^5)/5 + C^2(x^3)/18 - C^3 C(x^3)/9 + C^6/45 + C^2/2 + C^3).
//
// Each product is prod_b g(e_b x^(2^b)) for a product g of a few factors 1 + z^m,
// m odd ((1 + z)^2, (1 + z)(1 + z^3), ...): one pass per factor and bit, no
// transform, an addition per word. At N = M only C^2 reaches past x^(2W) by
// more than one coefficient.
#include "engine/grouping.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "engine/exp_builder.hpp"
#include "engine/rep_signs.hpp"

namespace nimparts {

namespace {

int log2_exact(std::int64_t power) { return __builtin_ctzll(static_cast<unsigned long long>(power)); }

// One factor 1 + e x^shift: c = a + e a shifted, words 0 .. degree.
[[gnu::always_inline]] inline void factor_pass(const std::uint32_t* __restrict a, std::uint32_t* __restrict c,
                                               std::int64_t shift, std::int64_t degree, bool negative,
                                               std::uint32_t p) {
    const std::int64_t low = std::min(degree + 1, shift);
    for (std::int64_t i = 0; i < low; ++i) c[i] = a[i];
    if (negative) {
        for (std::int64_t i = low; i <= degree; ++i) c[i] = sub_mod(a[i], a[i - shift], p);
    } else {
        for (std::int64_t i = low; i <= degree; ++i) c[i] = add_mod(a[i], a[i - shift], p);
    }
}

__attribute__((target("avx2"))) void factor_pass_avx2(const std::uint32_t* a, std::uint32_t* c, std::int64_t shift,
                                                      std::int64_t degree, bool negative, std::uint32_t p) {
    factor_pass(a, c, shift, degree, negative, p);
}

void factor_pass_scalar(const std::uint32_t* a, std::uint32_t* c, std::int64_t shift, std::int64_t degree,
                        bool negative, std::uint32_t p) {
    factor_pass(a, c, shift, degree, negative, p);
}

// out[0 .. len) = prod_{b < bits} prod_{m in odd_powers} (1 + e_b x^(m 2^b))
// modulo PRIME, e_b = s_r(2^b) (an odd power of e_b is e_b). One pass per
// factor, out of place so that it vectorizes; spare is scratch.
void character_product(std::int32_t r, int bits, std::initializer_list<int> odd_powers, std::int64_t len,
                       std::uint32_t p, VectorPath path, std::vector<std::uint32_t>& spare,
                       std::vector<std::uint32_t>& out) {
    out.assign(static_cast<std::size_t>(std::max<std::int64_t>(len, 0)), 0u);
    if (len <= 0) return;
    spare.assign(out.size(), 0u);
    out[0] = 1;
    std::int64_t degree = 0;
    for (int b = 0; b < bits; ++b) {
        const std::int64_t step = std::int64_t{1} << b;
        const bool negative = rep_parity(r, static_cast<std::int32_t>(step)) != 0;
        for (int m : odd_powers) {
            const std::int64_t shift = m * step;
            degree = std::min(len - 1, degree + shift);
            if (path == VectorPath::scalar) {
                factor_pass_scalar(out.data(), spare.data(), shift, degree, negative, p);
            } else {
                factor_pass_avx2(out.data(), spare.data(), shift, degree, negative, p);
            }
            out.swap(spare);
        }
    }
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
                                                               const Modulus& modulus, double inverse_prime) {
    const std::uint32_t p = modulus.prime;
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

// C^2 from x^offset on, len words, in `from` or `to` (the one returned).
const std::int32_t* character_square(std::int32_t r, int bits, std::int64_t len, VectorPath path,
                                     std::vector<std::int32_t>& from, std::vector<std::int32_t>& to) {
    from.assign(static_cast<std::size_t>(len), 0);
    to.assign(static_cast<std::size_t>(len), 0);
    return path == VectorPath::scalar ? square_passes_scalar(r, bits, len, from.data(), to.data())
                                      : square_passes_avx2(r, bits, len, from.data(), to.data());
}

// sums[offset + i stride] += k values[i] (or k (PRIME - values[i]) when
// negative) for offset + i stride <= limit: small integer multiples of
// residues, reduced once at the end.
void accumulate(std::vector<std::uint64_t>& sums, std::int64_t offset, const std::vector<std::uint32_t>& values,
                std::uint32_t k, bool negative, std::uint32_t p, std::int64_t limit, std::int64_t stride = 1) {
    if (offset > limit) return;
    const std::int64_t count =
        std::min<std::int64_t>(static_cast<std::int64_t>(values.size()), (limit - offset) / stride + 1);
    std::uint64_t* __restrict out = sums.data() + offset;
    const std::uint32_t* __restrict in = values.data();
    if (negative) {
        for (std::int64_t i = 0; i < count; ++i) out[i * stride] += static_cast<std::uint64_t>(k) * (p - in[i]);
    } else {
        for (std::int64_t i = 0; i < count; ++i) out[i * stride] += static_cast<std::uint64_t>(k) * in[i];
    }
}

}  // namespace

bool grouping_supported(const RunParams& params) {
    return params.m >= 8;  // no transforms: any M the exponential takes
}

std::vector<std::uint32_t> group_divisor_sums(const RunParams& params) {
    // Below W every multiple; from W on the even multiples only.
    const std::int64_t w = params.m / 4;
    return divisor_sums(params, [w](std::int64_t j) { return j < w ? j : 2 * j; });
}

GroupTables make_group_tables(const RunParams& params, VectorPath path) {
    GroupTables tables;
    tables.path = path;
    const std::uint32_t p = params.prime;
    tables.modulus = make_modulus(p);
    tables.inverse_prime = 1.0 / p;
    tables.bits = log2_exact(params.m / 4);
    auto inverse = [p](std::uint64_t d) { return fraction_factor(static_cast<std::uint32_t>(inverse_mod(d, p)), p); };
    tables.twelfth = inverse(12);
    tables.ninetieth = inverse(90);
    return tables;
}

std::uint64_t group_thread_bytes(const RunParams& params) {
    // T and five polynomials of up to N/2 words.
    const std::uint64_t n = static_cast<std::uint64_t>(params.n) + 1;
    return (n + 5 * (n / 2 + 1)) * sizeof(std::uint32_t);
}

std::uint64_t group_shared_bytes(const RunParams& params) {
    return (static_cast<std::uint64_t>(params.n) + 1) * sizeof(std::uint32_t);  // the divisor sums
}

double group_top_cost(const RunParams& params, VectorPath path) {
    // Fitted to exp_bench's GroupTop (AVX2 lanes): C^2 and its weights at N = M,
    // the products from x^(4W) up to 3M/2, and the longer ones from x^(6W) past it.
    const double w = params.m / 4.0, beyond = static_cast<double>(params.n) - 4 * w;
    double ns = 5 * w;
    if (beyond > 0) ns += 14 * std::min(beyond, 2 * w) + 30 * std::max(0.0, beyond - 2 * w);
    return path == VectorPath::scalar ? 3 * ns : ns;
}

void add_group_weights(std::int32_t r, const RunParams& params, const GroupTables& tables, GroupScratch& scratch,
                       std::uint32_t* weights) {
    const std::uint32_t p = params.prime;
    const std::int64_t w = params.m / 4, n = params.n;
    // C^2/2 from x^(2W) (s_1^2/2), exactly: n C^2_(n-2W) is even (an odd n has
    // an even coefficient), and n C^2 / 2 is below 2^49 in magnitude.
    const std::int64_t square_len = std::min(n - 2 * w + 1, 2 * w - 1);
    const std::int32_t* square = character_square(r, tables.bits, square_len, tables.path, scratch.from, scratch.to);
    if (tables.path == VectorPath::scalar) {
        add_half_products_scalar(weights + 2 * w, 2 * w, square, square_len, tables.modulus);
    } else {
        add_half_products_avx2(weights + 2 * w, 2 * w, square, square_len, tables.modulus, tables.inverse_prime);
    }
    if (4 * w > n) return;
    // The rest of T from x^(4W), as 12 T (4W <= n < 6W) and 12 A + 90 B / 90 ...:
    // sums of small multiples of residues, each divided once, then n T_n.
    const std::int64_t limit = n - 4 * w;  // index i is x^(4W + i)
    auto& twelfths = scratch.twelfths;  // 12 (C^2/2 + C C(x^3)/3 - C^4/12)
    auto& ninetieths = scratch.ninetieths;  // 90 (the terms from x^(6W)), from index 2W
    twelfths.assign(static_cast<std::size_t>(limit + 1), 0);
    ninetieths.assign(static_cast<std::size_t>(limit + 1), 0);
    auto& residues = scratch.square;
    residues.resize(static_cast<std::size_t>(square_len));
    for (std::int64_t i = 0; i < square_len; ++i) {
        residues[i] = static_cast<std::uint32_t>(square[i] < 0 ? static_cast<std::int64_t>(square[i]) + p : square[i]);
    }
    auto& other = scratch.other;
    auto product = [&](std::initializer_list<int> odd_powers, std::int64_t offset) {
        character_product(r, tables.bits, odd_powers, n - offset + 1, p, tables.path, scratch.spare, other);
    };
    // From x^(4W): C^2/2 (s_2^2/2), C C(x^3)/3 and -C^4/12.
    accumulate(twelfths, 0, residues, 6, false, p, limit);
    product({1, 3}, 4 * w);
    accumulate(twelfths, 0, other, 4, false, p, limit);
    product({1, 1, 1, 1}, 4 * w);
    accumulate(twelfths, 0, other, 1, true, p, limit);
    const bool high = 6 * w <= n;
    if (high) {
        // From x^(6W): C^2/2 (s_3^2/2), C^2(x^3)/18, C C(x^5)/5, -C^3 C(x^3)/9,
        // C^6/45 and C^3 (s_1 s_2 s_3).
        accumulate(ninetieths, 2 * w, residues, 45, false, p, limit);
        accumulate(ninetieths, 2 * w, residues, 5, false, p, limit, 3);
        product({1, 5}, 6 * w);
        accumulate(ninetieths, 2 * w, other, 18, false, p, limit);
        product({1, 1, 1, 3}, 6 * w);
        accumulate(ninetieths, 2 * w, other, 10, true, p, limit);
        product({1, 1, 1, 1, 1, 1}, 6 * w);
        accumulate(ninetieths, 2 * w, other, 2, false, p, limit);
        product({1, 1, 1}, 6 * w);
        accumulate(ninetieths, 2 * w, other, 90, false, p, limit);
    }
    const Modulus& modulus = tables.modulus;
    for (std::int64_t i = 0; i <= limit; ++i) {
        std::uint32_t t = fraction_product(modulus.reduce(twelfths[i]), tables.twelfth, p);
        if (high) t = add_mod(t, fraction_product(modulus.reduce(ninetieths[i]), tables.ninetieth, p), p);
        const std::int64_t at = 4 * w + i;  // below PRIME, and t below 2^31
        weights[at] = add_mod(weights[at], modulus.reduce(static_cast<std::uint64_t>(at) * t), p);
    }
}

}  // namespace nimparts
