// The top series T of a group (grouping.hpp): the tables every group of one
// size and prime shares (T's terms q x^(mV) prod_k C(x^k) from group_terms.hpp,
// by product, their coefficients modulo PRIME and the factors of n), and one
// group's T from them. Each product prod_b g(e_b x^(2^b)), for g a product of
// factors 1 + z^k, k odd, takes one pass per factor and bit in place from the
// top down (the width's kernels, group_kernels.cpp and group_avx512.cpp), an
// addition or subtraction per word, no transform. The first term, x^(2V) C^2/2
// (s_1^2/2), is the longest; C^2's coefficients are integers below V in
// magnitude, so it is built exactly in 32 bits, out of place, and n C^2/2 (an
// integer) goes into the weights directly. The other terms are summed as
// residues, each product times its coefficients modulo PRIME (for g = 16 their
// common denominator passes 2^64). At N = M the terms from x^(4V) on are short,
// and those at x^M a single coefficient.
#include "engine/series/grouping.hpp"

#include <bit>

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
#include "engine/series/rep_signs.hpp"

namespace nimparts {

namespace {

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

// C^2 from x^offset on, len words, in `from` or `to` (the one returned).
const std::int32_t* character_square(std::int32_t r, int bits, std::int64_t len, const GroupKernels& kernels,
                                     std::vector<std::int32_t>& from, std::vector<std::int32_t>& to) {
    from.assign(static_cast<std::size_t>(len), 0);
    to.assign(static_cast<std::size_t>(len), 0);
    return kernels.square_passes(r, bits, len, from.data(), to.data());
}


}  // namespace


bool grouping_supported(const RunParams& params, int size) {
    return params.m >= 2 * size;  // no transforms: any M the exponential takes
}

std::vector<std::uint32_t> group_divisor_sums(const RunParams& params, const Modulus& modulus, int size) {
    // Below V every multiple; from V on the even multiples only.
    const std::int64_t v = params.m / size;
    return divisor_sums(params, modulus, [v](std::int64_t j) { return j < v ? j : 2 * j; });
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
