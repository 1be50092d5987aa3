// Prime plans, bounds and the reconstruction of exact values.
#include "exact/exact_values.hpp"

#include <deque>

#include <algorithm>
#include <cmath>
#include <numbers>

#include <flint/fmpz.h>
#include <partitions.h>  // Arb's p(n), in ball arithmetic: a proved value

#include "engine/series/exp_series.hpp"
#include "work/limits.hpp"
#include "engine/arith/modular.hpp"
#include "engine/arith/primality.hpp"

namespace nimparts::exact {

// Totals of zero or less give 1, since p(0) = 1 < 2^1. For total 6 the root is 2 and 2 pi / ln 2
// is about 9.06, so the result is 10 + 2 = 12 bits, while p(6) = 11 needs only 4.
std::int64_t bound_bits(std::int64_t total) {
    if (total <= 0) return 1;
    // log2 exp(pi sqrt(2t/3)) = pi sqrt(2t/3) / ln 2; two bits of margin cover any
    // rounding of the double arithmetic (its relative error is below 1e-15).
    const double bits = std::numbers::pi * std::sqrt(2.0 * static_cast<double>(total) / 3.0) / std::numbers::ln2;
    return static_cast<std::int64_t>(std::ceil(bits)) + 2;
}

std::int64_t exact_bound_bits(std::int64_t total) {
    // Returning here also keeps a negative total from turning into a huge unsigned argument below.
    if (total <= 0) return 1;
    fmpz_t count;
    fmpz_init(count);
    partitions_fmpz_ui(count, static_cast<ulong>(total));
    // The bit length b of a positive count gives 2^(b-1) <= count < 2^b: p(10) = 42 has 6 bits and
    // lies below 64.
    const auto bits = static_cast<std::int64_t>(fmpz_bits(count));
    fmpz_clear(count);
    return bits;
}

// The product starts from `used`, so those primes count toward the bits, but only the new ones are
// returned, in descending order.
std::vector<std::uint32_t> primes_to_add(const std::vector<std::uint32_t>& used, std::int64_t bits) {
    Integer product, limit;
    mpz_set_ui(product.value, 1);
    for (std::uint32_t p : used) mpz_mul_ui(product.value, product.value, p);
    mpz_set_ui(limit.value, 1);
    mpz_mul_2exp(limit.value, limit.value, static_cast<mp_bitcnt_t>(bits));
    std::vector<std::uint32_t> added;
    // The test is strict: a product equal to the limit still takes another prime. With nothing
    // used and 31 bits, one prime below 2^31 cannot exceed 2^31, so two are added.
    for (std::uint32_t candidate = static_cast<std::uint32_t>(prime_limit - 1); mpz_cmp(product.value, limit.value) <= 0 && candidate > 2;
         candidate -= 2) {
        // `used` may be in any order. The candidates only fall, so `added` itself needs no search
        // for duplicates.
        if (!is_prime_u32(candidate) || std::find(used.begin(), used.end(), candidate) != used.end()) continue;
        added.push_back(candidate);
        mpz_mul_ui(product.value, product.value, candidate);
    }
    return added;
}

std::vector<std::uint32_t> primes_for_table(std::int64_t n, std::int64_t bits) {
    std::vector<std::uint32_t> chosen;
    Integer product, limit;
    mpz_set_ui(product.value, 1);
    mpz_set_ui(limit.value, 1);
    mpz_mul_2exp(limit.value, limit.value, static_cast<mp_bitcnt_t>(bits));
    const auto degree = static_cast<std::int32_t>(n);
    // The primes that carry the series' own transforms, then those that carry
    // transforms one to three doublings shorter (their top level split further,
    // a little slower): each p = c 2^k + 1 below 2^31 from the largest c down,
    // while p > n; c odd below the longest k, whose primes came first.
    const int longest = exp_transform_log(degree);
    // Both loops test the product, so the search ends at the prime that carries it past the limit,
    // and shorter transforms are tried only when the longer ones gave too few primes.
    for (int k = longest; k >= exp_shortest_transform_log(degree) && mpz_cmp(product.value, limit.value) <= 0; --k) {
        const std::uint64_t step = std::uint64_t{1} << k;
        // The first c is the largest with c 2^k + 1 <= prime_limit - 1. Keeping p > n leaves every
        // integer from 1 to n invertible modulo p.
        for (std::uint64_t c = (static_cast<std::uint64_t>(prime_limit) - 2) / step;
             c > 0 && c * step + 1 > static_cast<std::uint64_t>(n) && mpz_cmp(product.value, limit.value) <= 0; --c) {
            const auto candidate = static_cast<std::uint32_t>(c * step + 1);
            // An even c repeats a number of the previous round: 6 * 2^20 + 1 is 3 * 2^21 + 1.
            // Taking it again would put a prime in the list twice, and Garner's inverses exist
            // only for distinct primes.
            if ((k < longest && c % 2 == 0) || !is_prime_u32(candidate) || !exp1_allows(degree, candidate)) continue;
            chosen.push_back(candidate);
            mpz_mul_ui(product.value, product.value, candidate);
        }
    }
    // The fallback goes on from the product of the primes already chosen and appends after them,
    // so the order by speed holds.
    if (mpz_cmp(product.value, limit.value) <= 0) {
        for (std::uint32_t p : primes_to_add(chosen, bits)) chosen.push_back(p);
    }
    return chosen;
}

// The vectors are sized from primes_ after the argument has been moved into it, which relies on
// primes_ being declared before them in the class.
Garner::Garner(std::vector<std::uint32_t> primes)
    : primes_(std::move(primes)), prefix_(primes_.size()), prefix_inverse_(primes_.size(), 0) {
    const std::size_t count = primes_.size();
    if (count > 0) mpz_set_ui(prefix_[0].value, 1);
    // prefix_[i] is the product of the primes before i, and prefix_inverse_[i] its inverse modulo
    // prime i. For 3, 5, 7 the prefixes are 1, 3, 15 and the inverses at 1 and 2 are 2 and 1;
    // entry 0 stays 0 and is not read.
    for (std::size_t i = 1; i < count; ++i) {
        mpz_mul_ui(prefix_[i].value, prefix_[i - 1].value, primes_[i - 1]);
        prefix_inverse_[i] =
            static_cast<std::uint32_t>(inverse_mod(mpz_fdiv_ui(prefix_[i].value, primes_[i]), primes_[i]));
    }
    mpz_set_ui(product_.value, 1);
    for (std::uint32_t p : primes_) mpz_mul_ui(product_.value, product_.value, p);
    mpz_fdiv_q_2exp(half_.value, product_.value, 1);
}

// Needs at least one prime, and one residue for each, already reduced. After step i, x lies below
// the product of primes 0 to i and has all their residues, because adding a multiple of prefix_[i]
// leaves the earlier ones alone. For primes 3, 5, 7 and residues 2, 3, 2, x goes 2, 8, 23.
void Garner::reconstruct(const std::vector<std::uint32_t>& residues, bool symmetric, mpz_t x) const {
    mpz_set_ui(x, residues[0]);
    for (std::size_t i = 1; i < primes_.size(); ++i) {
        const std::uint32_t p = primes_[i];
        const auto have = static_cast<std::uint32_t>(mpz_fdiv_ui(x, p));
        const auto step = static_cast<std::uint32_t>(mul_mod(sub_mod(residues[i], have, p), prefix_inverse_[i], p));
        mpz_addmul_ui(x, prefix_[i].value, step);
    }
    // With P = 105 half_ is 52, so 52 stays as it is and 104 becomes -1.
    if (symmetric && mpz_cmp(x, half_.value) > 0) mpz_sub(x, x, product_.value);
}

std::string decimal(const mpz_t x) {
    // mpz_sizeinbase leaves out the sign and may be one too large in base 10. The two extra
    // characters hold a minus sign and the terminating null, and the resize below cuts what was
    // not used.
    std::string digits(mpz_sizeinbase(x, 10) + 2, '\0');
    mpz_get_str(digits.data(), 10, x);
    digits.resize(std::char_traits<char>::length(digits.c_str()));
    return digits;
}

std::optional<std::size_t> reconstruct_each(const std::vector<std::uint32_t>& primes,
                                            const std::vector<const std::uint32_t*>& columns, std::size_t lines,
                                            bool full, std::int64_t representations,
                                            const std::function<bool(std::size_t k, const std::string& decimal)>& emit) {
    const Garner garner(primes);
    const auto r = static_cast<unsigned long>(std::max<std::int64_t>(representations, 1));
    // Line k stands for the total 2k, so the last line's total is 2 (lines - 1).
    const std::int64_t top_bits = exact_bound_bits(2 * (static_cast<std::int64_t>(lines) - 1));
    Integer x, bound;
    std::vector<std::uint32_t> line(primes.size());
    for (std::size_t k = 0; k < lines; ++k) {
        for (std::size_t i = 0; i < primes.size(); ++i) line[i] = columns[i][k];
        garner.reconstruct(line, !full, x.value);
        mpz_set_ui(bound.value, full ? 1 : r);
        mpz_mul_2exp(bound.value, bound.value,
                     static_cast<mp_bitcnt_t>(line_bound_bits(2 * static_cast<std::int64_t>(k), top_bits)));
        // A count lies below 2^b; an undivided sum of R of them within R 2^b of zero.
        if (full ? (mpz_sgn(x.value) < 0 || mpz_cmp(x.value, bound.value) >= 0) : mpz_cmpabs(x.value, bound.value) > 0) {
            return k;
        }
        // Stopping here also returns nullopt, so a caller that must tell a failed write from a
        // finished table has to record it in emit.
        if (!emit(k, decimal(x.value))) break;
    }
    return std::nullopt;
}

std::optional<std::size_t> reconstruct_tiers(const std::vector<TierColumns>& tiers, std::size_t lines,
                                             std::int64_t divisor, std::int64_t representations,
                                             const std::function<bool(std::size_t k, const std::string& decimal)>& emit,
                                             int* failed_tier) {
    std::deque<Garner> garners;  // Garner holds GMP integers: built in place
    for (const TierColumns& tier : tiers) garners.emplace_back(tier.primes);
    const bool full = divisor > 1;
    const std::int64_t top_bits = exact_bound_bits(2 * (static_cast<std::int64_t>(lines) - 1));
    Integer x, total, bound, remainder;
    std::vector<std::uint32_t> line;
    for (std::size_t k = 0; k < lines; ++k) {
        const auto line_bits = static_cast<mp_bitcnt_t>(line_bound_bits(2 * static_cast<std::int64_t>(k), top_bits));
        mpz_set_ui(total.value, 0);
        for (std::size_t t = 0; t < tiers.size(); ++t) {
            const TierColumns& tier = tiers[t];
            // Tiers may have different numbers of primes, so the shared buffer takes the size of
            // each in turn.
            line.resize(tier.primes.size());
            for (std::size_t i = 0; i < tier.primes.size(); ++i) line[i] = tier.columns[i][k];
            garners[t].reconstruct(line, true, x.value);
            // |sum| < 2^sum_bits, and at most R_t 2^b: each series' coefficient
            // is at most p(2k) in absolute value.
            mpz_set_ui(bound.value, 1);
            mpz_mul_2exp(bound.value, bound.value, static_cast<mp_bitcnt_t>(tier.sum_bits));
            // Kept in a bool because `bound` is reused for the second limit just below.
            const bool within_sum = mpz_cmpabs(x.value, bound.value) < 0;
            mpz_set_ui(bound.value, static_cast<unsigned long>(std::max<std::int64_t>(tier.representations, 1)));
            mpz_mul_2exp(bound.value, bound.value, line_bits);
            if (!within_sum || mpz_cmpabs(x.value, bound.value) > 0) {
                if (failed_tier) *failed_tier = static_cast<int>(t);
                return k;
            }
            mpz_add(total.value, total.value, x.value);
        }
        // Every tier has passed at this line, so a failure from here on belongs to the total. A
        // table with no lines leaves failed_tier untouched.
        if (failed_tier) *failed_tier = -1;
        if (full) {
            // The quotient replaces the total, so the checks below and emit see the count itself.
            // With divisor 8, a total of 88 gives 11 with remainder 0, while 89 leaves 1 and stops
            // at this line.
            mpz_fdiv_qr_ui(total.value, remainder.value, total.value, static_cast<unsigned long>(divisor));
            mpz_set_ui(bound.value, 1);
            mpz_mul_2exp(bound.value, bound.value, line_bits);
            if (mpz_sgn(remainder.value) != 0 || mpz_sgn(total.value) < 0 || mpz_cmp(total.value, bound.value) >= 0) return k;
        } else {
            // This limit uses the whole run's representations, not those of one tier.
            mpz_set_ui(bound.value, static_cast<unsigned long>(std::max<std::int64_t>(representations, 1)));
            mpz_mul_2exp(bound.value, bound.value, line_bits);
            if (mpz_cmpabs(total.value, bound.value) > 0) return k;
        }
        if (!emit(k, decimal(total.value))) break;
    }
    return std::nullopt;
}

}  // namespace nimparts::exact
