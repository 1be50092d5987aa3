// The top series T of a group (grouping.hpp): its terms q x^(mV) prod_k C(x^k)
// from group_terms.hpp, each product prod_b g(e_b x^(2^b)) for g a product of
// factors 1 + z^k, k odd: one pass per factor and bit, out of place in vector
// lanes, an addition or subtraction per word, no transform. The first term,
// x^(2V) C^2/2 (s_1^2/2), is the longest; C^2's coefficients are integers below
// V in magnitude, so it is built exactly in 32 bits and n C^2/2 (an integer)
// goes into the weights directly. The other terms are summed as residues, each
// product times its coefficients modulo PRIME (for g = 16 their common
// denominator passes 2^64). At N = M the terms from x^(4V) on are short, and
// those at x^M a single coefficient.
#include "engine/series/grouping.hpp"

#include <bit>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>

#include "engine/series/exp_base_block.hpp"
#include "engine/series/divisor_sums.hpp"
#include "engine/series/group_terms.hpp"
#include "engine/arith/lanes.hpp"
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

// out[0 .. len) = prod_{b < bits} prod_{m in odd_powers} (1 + e_b x^(m 2^b))
// modulo PRIME, e_b = s_r(2^b) (an odd power of e_b is e_b): the factors of
// each bit two at a time, each pass over the words the product has reached so
// far.
void character_product(std::int32_t r, int bits, const std::vector<int>& odd_powers, std::int64_t len,
                       const Modulus& modulus, const GroupKernels& kernels, std::vector<std::uint32_t>& out) {
    out.assign(static_cast<std::size_t>(std::max<std::int64_t>(len, 0)), 0u);
    if (len <= 0) return;
    out[0] = 1;
    std::int64_t degree = 0;
    const std::size_t count = odd_powers.size();
    for (int b = 0; b < bits; ++b) {
        const std::int64_t step = std::int64_t{1} << b;
        const bool negative = rep_parity(r, static_cast<std::int32_t>(step)) != 0;
        for (std::size_t j = 0; j < count; ++j) {
            const std::int64_t shift = odd_powers[j] * step;
            if (j + 1 < count) {
                // odd_powers ascend, so this shift is the smaller.
                const std::int64_t other = odd_powers[j + 1] * step;
                degree = std::min(len - 1, degree + shift + other);
                kernels.factor_pair_pass(out.data(), shift, other, degree, negative, modulus);
                ++j;
            } else {
                degree = std::min(len - 1, degree + shift);
                kernels.factor_pass(out.data(), shift, degree, negative, modulus);
            }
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

// C^2 from x^offset on, len words, in `from` or `to` (the one returned).
const std::int32_t* character_square(std::int32_t r, int bits, std::int64_t len, const GroupKernels& kernels,
                                     std::vector<std::int32_t>& from, std::vector<std::int32_t>& to) {
    from.assign(static_cast<std::size_t>(len), 0);
    to.assign(static_cast<std::size_t>(len), 0);
    return kernels.square_passes(r, bits, len, from.data(), to.data());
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

bool grouping_supported(const RunParams& params, int size) {
    return params.m >= 2 * size;  // no transforms: any M the exponential takes
}

std::vector<std::uint32_t> group_divisor_sums(const RunParams& params, int size) {
    // Below V every multiple; from V on the even multiples only.
    const std::int64_t v = params.m / size;
    return divisor_sums(params, [v](std::int64_t j) { return j < v ? j : 2 * j; });
}

namespace {

std::span<const GroupTerm> terms_of(int size) {
    if (size == 16) return group16_terms;
    return size == 8 ? std::span<const GroupTerm>(group8_terms) : std::span<const GroupTerm>(group4_terms);
}

// q modulo PRIME, or why PRIME cannot take it (a factor of the denominator:
// their primes are below 2g, and a run has PRIME > N >= M >= 2g).
std::uint32_t term_residue(const GroupTerm& term, int size, std::uint32_t p) {
    std::uint64_t denominator = 0;
    for (const char* digit = term.denominator; *digit != '\0'; ++digit) {
        denominator = (denominator * 10 + static_cast<std::uint64_t>(*digit - '0')) % p;
    }
    if (denominator == 0) {
        throw std::domain_error("groups of " + std::to_string(size) + " need PRIME above " + std::to_string(2 * size - 1));
    }
    const std::uint64_t magnitude =
        static_cast<std::uint64_t>(term.numerator < 0 ? -term.numerator : term.numerator) % p;
    const std::uint64_t numerator = term.numerator < 0 && magnitude != 0 ? p - magnitude : magnitude;
    return static_cast<std::uint32_t>(mul_mod(numerator, inverse_mod(denominator, p), p));
}

// The terms of T that reach x^N, by product (each product once, with every
// offset it has), and their coefficients modulo PRIME when prime is not 0.
void collect_terms(const RunParams& params, GroupTables& tables, std::uint32_t prime) {
    std::map<std::string_view, std::size_t> known;
    tables.first = params.n + 1;
    for (const GroupTerm& term : terms_of(tables.size)) {
        // Every term but the first (x^(2V) C^2/2, built exactly).
        const bool first = term.offset == 2 && std::string_view(term.factors) == "11";
        if (first || term.offset * tables.v > params.n) continue;
        auto [at, added] = known.try_emplace(term.factors, tables.products.size());
        if (added) {
            std::vector<int> factors;
            for (const char* digit = term.factors; *digit != '\0'; ++digit) {
                factors.push_back(*digit <= '9' ? *digit - '0' : *digit - 'a' + 10);
            }
            tables.products.push_back({std::move(factors), {}});
        }
        GroupTables::Term entry{term.offset, 0, 0};
        if (prime != 0) {
            entry.coefficient = term_residue(term, tables.size, prime);
            entry.shoup = shoup_factor(entry.coefficient, prime);
        }
        tables.products[at->second].terms.push_back(entry);
        tables.first = std::min(tables.first, term.offset * tables.v);
    }
}

}  // namespace

GroupTables make_group_tables(const RunParams& params, const Modulus& modulus, const Kernels& kernels, int size) {
    GroupTables tables;
    tables.size = size;
    tables.v = params.m / size;
    tables.kernels = &kernels;
    const std::uint32_t p = modulus.prime;
    tables.modulus = modulus;
    tables.bits = std::countr_zero(static_cast<std::uint64_t>(tables.v));
    collect_terms(params, tables, p);
    // The factor that takes T_n to n T_n, for every n from `first` on.
    if (!tables.products.empty()) {
        std::vector<std::uint32_t> ratios(static_cast<std::size_t>(params.n - tables.first + 1));
        for (std::int64_t n = tables.first; n <= params.n; ++n) ratios[n - tables.first] = static_cast<std::uint32_t>(n % p);
        tables.weight_factors = fraction_factors(ratios, modulus);
    }
    return tables;
}

std::uint64_t group_thread_bytes(const RunParams& params) {
    // Two polynomials of up to N words (a product and its scratch), two of up
    // to N/2 (C^2 and its scratch), and the sums of the terms.
    const std::uint64_t n = static_cast<std::uint64_t>(params.n) + 1;
    return (3 * n + 2 * (n / 2 + 1)) * sizeof(std::uint32_t);
}

std::uint64_t group_shared_bytes(const RunParams& params) {
    // The divisor sums, and the factors of n.
    return (static_cast<std::uint64_t>(params.n) + 1) * (sizeof(std::uint32_t) + sizeof(std::uint64_t));
}

double group_top_cost(const RunParams& params, const Kernels& kernels, int size) {
    // Word updates of the passes and the sums: per product, a pass per factor
    // and bit over its length (the early bits' passes are short), and per term
    // one product and sum per word it reaches. In nanoseconds with AVX2,
    // against the exponential's own estimate: fitted to exp_bench's GroupTop so
    // that --group=auto picks what GroupRatio measures faster.
    GroupTables tables;
    tables.size = size;
    tables.v = params.m / size;
    collect_terms(params, tables, 0);
    double updates = 6.0 * static_cast<double>(std::min<std::int64_t>(params.n - 2 * tables.v + 1, 2 * tables.v));
    for (const auto& product : tables.products) {
        std::int64_t lowest = params.n;
        double reached = 0;
        for (const GroupTables::Term& term : product.terms) {
            lowest = std::min(lowest, term.offset * tables.v);
            reached += static_cast<double>(params.n - term.offset * tables.v + 1);
        }
        const double len = static_cast<double>(params.n - lowest + 1);
        double degree = 0;
        for (int k : product.factors) degree += k;
        updates += 1.5 * std::min(len, degree * static_cast<double>(tables.v)) * static_cast<double>(product.factors.size()) +
                   2.0 * reached;
    }
    return kernels.group_top_update_ns * updates;
}

void add_group_weights(std::int32_t r, const RunParams& params, const GroupTables& tables, GroupScratch& scratch,
                       std::uint32_t* weights) {
    const std::uint32_t p = tables.modulus.prime;
    const std::int64_t v = tables.v, n = params.n;
    // C^2/2 from x^(2V) (s_1^2/2), exactly: n C^2_(n-2V) is even (an odd n has
    // an even coefficient), and n C^2 / 2 is below 2^49 in magnitude.
    const std::int64_t square_len = std::min(n - 2 * v + 1, 2 * v - 1);
    const GroupKernels& kernels = *tables.kernels->groups;
    const std::int32_t* square = character_square(r, tables.bits, square_len, kernels, scratch.from, scratch.to);
    kernels.add_half_products(weights + 2 * v, 2 * v, square, square_len, tables.modulus);
    if (tables.products.empty()) return;
    // The other terms from x^first on: sums[i] is T at x^(first + i).
    const std::int64_t first = tables.first;
    auto& sums = scratch.sums;
    sums.assign(static_cast<std::size_t>(n - first + 1), 0u);
    auto& values = scratch.other;
    for (const auto& product : tables.products) {
        std::int64_t lowest = n;
        for (const GroupTables::Term& term : product.terms) lowest = std::min(lowest, term.offset * v);
        if (product.factors == std::vector<int>{1, 1}) {
            values.resize(static_cast<std::size_t>(square_len));
            for (std::int64_t i = 0; i < square_len; ++i) {
                values[i] = static_cast<std::uint32_t>(square[i] < 0 ? static_cast<std::int64_t>(square[i]) + p : square[i]);
            }
        } else {
            character_product(r, tables.bits, product.factors, n - lowest + 1, tables.modulus, kernels, values);
        }
        for (const GroupTables::Term& term : product.terms) {
            const std::int64_t at = term.offset * v - first;
            const std::int64_t count = std::min<std::int64_t>(static_cast<std::int64_t>(values.size()), n - term.offset * v + 1);
            kernels.mul_add_residues(sums.data() + at, values.data(), count, term.coefficient, term.shoup, tables.modulus);
        }
    }
    // n T_n by a factor made once per run.
    const std::uint64_t* __restrict factors = tables.weight_factors.data();
    for (std::int64_t i = 0; i <= n - first; ++i) {
        const std::int64_t at = first + i;
        weights[at] = add_mod(weights[at], fraction_product(sums[i], factors[i], p), p);
    }
}

}  // namespace nimparts
