// The bounds that certify exact values, against partition counts from Euler's
// pentagonal recurrence.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "brute_force.hpp"
#include "engine/series/exp_series.hpp"
#include "exact/exact_values.hpp"

namespace nimparts {
namespace {

using testing::uint128;

// p(0 .. n) for n up to about 1200, where p(n) still fits in 128 bits.
std::vector<uint128> partition_counts(int n) {
    std::vector<uint128> p(static_cast<std::size_t>(n) + 1, 0);
    p[0] = 1;
    for (int m = 1; m <= n; ++m) {
        uint128 plus = 0, minus = 0;
        for (int k = 1;; ++k) {
            const int first = k * (3 * k - 1) / 2, second = k * (3 * k + 1) / 2;
            if (first > m) break;
            uint128& sum = k % 2 == 1 ? plus : minus;
            sum += p[m - first];
            if (second <= m) sum += p[m - second];
        }
        p[m] = plus - minus;
    }
    return p;
}

std::int64_t bit_length(uint128 x) {
    const auto high = static_cast<std::uint64_t>(x >> 64);
    return high != 0 ? 64 + std::bit_width(high) : std::bit_width(static_cast<std::uint64_t>(x));
}

TEST(ExactBounds, BoundEveryCountAndTheExactOneIsTight) {
    const auto p = partition_counts(1000);
    for (int total = 0; total <= 1000; ++total) {
        const std::int64_t needed = bit_length(p[total]);
        EXPECT_EQ(exact::exact_bound_bits(total), needed) << total;
        EXPECT_GE(exact::bound_bits(total), needed) << total;
    }
    // Below a table's top, each line's bound still holds.
    for (int top : {2, 10, 300, 1000}) {
        const std::int64_t top_bits = exact::exact_bound_bits(top);
        for (int total = 0; total <= top; total += 2) {
            EXPECT_GE(exact::line_bound_bits(total, top_bits), bit_length(p[total])) << total << " below " << top;
        }
    }
}

std::uint32_t residue_of(uint128 value, std::uint32_t prime) { return static_cast<std::uint32_t>(value % prime); }

// The residues of signed values modulo each prime, as the tool's lines hold them.
std::vector<std::vector<std::uint32_t>> residues_of(const std::vector<uint128>& magnitudes,
                                                    const std::vector<bool>& negative,
                                                    const std::vector<std::uint32_t>& primes) {
    std::vector<std::vector<std::uint32_t>> residues;
    for (std::uint32_t prime : primes) {
        std::vector<std::uint32_t> lines;
        for (std::size_t k = 0; k < magnitudes.size(); ++k) {
            const std::uint32_t r = residue_of(magnitudes[k], prime);
            lines.push_back(negative[k] && r != 0 ? prime - r : r);
        }
        residues.push_back(std::move(lines));
    }
    return residues;
}

// Every line through reconstruct_each, as the tool writes them: the lines, or
// the first line out of its bound.
std::variant<std::vector<std::string>, std::size_t> reconstruct_lines(
    const std::vector<std::uint32_t>& primes, const std::vector<std::vector<std::uint32_t>>& residues, bool full,
    std::int64_t representations) {
    std::vector<const std::uint32_t*> columns;
    for (const auto& column : residues) columns.push_back(column.data());
    std::vector<std::string> values;
    const auto bad = exact::reconstruct_each(primes, columns, residues.empty() ? 0 : residues.front().size(), full,
                                             representations, [&values](std::size_t, const std::string& value) {
                                                 values.push_back(value);
                                                 return true;
                                             });
    if (bad) return *bad;
    return values;
}

TEST(ExactReconstruction, RebuildsCountsAndSignedSumsAndCatchesAWrongResidue) {
    // Counts up to 600 (beyond 64 bits), from the brute force, through the primes
    // a run plans: every line comes back.
    const auto counts = testing::brute_force_counts<uint128>(600);
    const std::vector<bool> none(counts.size(), false);
    const auto primes = exact::primes_for_table(600, exact::exact_bound_bits(600) + 31);
    auto residues = residues_of(counts, none, primes);
    auto rebuilt = reconstruct_lines(primes, residues, true, 256);
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(rebuilt));
    const auto& lines = std::get<std::vector<std::string>>(rebuilt);
    ASSERT_EQ(lines.size(), counts.size());
    for (std::size_t k = 0; k < counts.size(); ++k) EXPECT_EQ(lines[k], testing::decimal(counts[k])) << k;

    // Undivided sums over R representations may be negative, up to R times the
    // bound: rebuilt symmetrically, with their signs.
    const std::int64_t r = 100;
    std::vector<uint128> sums;
    std::vector<bool> negative;
    for (std::size_t k = 0; k < counts.size(); ++k) {
        sums.push_back(counts[k] * static_cast<uint128>(k % 7 == 3 ? r : 1));
        negative.push_back(k % 2 == 1);
    }
    const auto sum_primes = exact::primes_for_table(600, exact::exact_bound_bits(600) + 1 + 7 + 31);
    rebuilt = reconstruct_lines(sum_primes, residues_of(sums, negative, sum_primes), false, r);
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(rebuilt));
    const auto& signed_lines = std::get<std::vector<std::string>>(rebuilt);
    for (std::size_t k = 0; k < sums.size(); ++k) {
        const bool shown_negative = negative[k] && sums[k] != 0;
        std::string expected = testing::decimal(sums[k]);
        if (shown_negative) expected.insert(expected.begin(), '-');
        EXPECT_EQ(signed_lines[k], expected) << k;
    }

    // One wrong residue of one prime: the spare prime puts that line far out of
    // its bound, and the first such line is named.
    residues[1][150] = (residues[1][150] + 1) % primes[1];
    rebuilt = reconstruct_lines(primes, residues, true, 256);
    ASSERT_TRUE(std::holds_alternative<std::size_t>(rebuilt));
    EXPECT_EQ(std::get<std::size_t>(rebuilt), 150u);
}

// Tiers of classes rebuilt one by one and added: two tiers whose signed sums
// (one of them negative on odd lines) add up to M/2 = 256 times the counts up
// to 600 give the counts back. A tier given fewer primes than its measured
// sums need (the bound it was planned by too low: a planted fault) wraps
// around its product, and the rebuild refuses at the first line that shows it.
TEST(ExactReconstruction, TiersAddUpToTheCountsAndATierShortOfPrimesIsCaught) {
    const auto counts = testing::brute_force_counts<uint128>(600);
    std::vector<uint128> first, second;
    std::vector<bool> first_negative, second_negative;
    for (std::size_t k = 0; k < counts.size(); ++k) {
        // 256 c = (300 c) - (44 c) on odd lines, (200 c) + (56 c) on even ones.
        const bool odd = k % 2 == 1;
        first.push_back(counts[k] * (odd ? 300 : 200));
        second.push_back(counts[k] * (odd ? 44 : 56));
        first_negative.push_back(false);
        second_negative.push_back(odd);
    }
    const std::int64_t count_bits = exact::exact_bound_bits(600);
    const std::int64_t first_bits = count_bits + 9, second_bits = count_bits + 6;  // 300 < 2^9, 56 < 2^6
    const auto all = exact::primes_for_table(600, first_bits + 1 + 31);
    const auto first_residues = residues_of(first, first_negative, all);
    auto tiers_with = [&](std::size_t second_primes, std::int64_t claimed_bits,
                          const std::vector<std::vector<std::uint32_t>>& second_residues) {
        std::vector<exact::TierColumns> tiers(2);
        tiers[0] = {all, {}, first_bits, 200};
        for (const auto& column : first_residues) tiers[0].columns.push_back(column.data());
        tiers[1] = {std::vector<std::uint32_t>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(second_primes)), {},
                    claimed_bits, 56};
        for (std::size_t i = 0; i < second_primes; ++i) tiers[1].columns.push_back(second_residues[i].data());
        return tiers;
    };
    const auto second_residues = residues_of(second, second_negative, all);
    std::vector<std::string> lines;
    const auto collect = [&lines](std::size_t, const std::string& value) {
        lines.push_back(value);
        return true;
    };
    auto bad = exact::reconstruct_tiers(tiers_with(all.size(), second_bits, second_residues), counts.size(), 256, 256, collect);
    ASSERT_FALSE(bad.has_value()) << *bad;
    ASSERT_EQ(lines.size(), counts.size());
    for (std::size_t k = 0; k < counts.size(); ++k) EXPECT_EQ(lines[k], testing::decimal(counts[k])) << k;

    // Two primes for the second tier, whose sums need about 78 bits at the
    // top: its claimed bound fits them, its sums do not.
    lines.clear();
    const std::int64_t two_primes_bits = 2 * 31 - 2;
    bad = exact::reconstruct_tiers(tiers_with(2, two_primes_bits, second_residues), counts.size(), 256, 256, collect);
    ASSERT_TRUE(bad.has_value());
    // Caught at the first line where the second tier's sums reach the bound
    // claimed for them (below the two primes' half product, where they wrap).
    std::size_t first_beyond = 0;
    while (first_beyond < counts.size() && bit_length(second[first_beyond]) <= two_primes_bits) ++first_beyond;
    ASSERT_LT(first_beyond, counts.size());
    EXPECT_EQ(*bad, first_beyond);
    EXPECT_EQ(lines.size(), *bad);
}

TEST(PrimePlan, EnoughDistinctPrimesTheFastestFirstAndNoneToSpare) {
    for (const std::int64_t n : {2, 100, 600, 4096, 65536, 1048576, 4194304}) {
        const std::int64_t bits = exact::exact_bound_bits(n) + 31;
        const auto primes = exact::primes_for_table(n, bits);
        ASSERT_FALSE(primes.empty()) << n;
        exact::Integer product, without_last, limit;
        mpz_set_ui(product.value, 1);
        mpz_set_ui(limit.value, 1);
        mpz_mul_2exp(limit.value, limit.value, static_cast<mp_bitcnt_t>(bits));
        const auto degree = static_cast<std::int32_t>(n);
        // The primes exp1 runs come first, those of the longest transforms first.
        bool carrying = true;
        int last_level = exp_transform_log(degree);
        for (std::size_t i = 0; i < primes.size(); ++i) {
            const std::uint32_t p = primes[i];
            EXPECT_TRUE(p > 2 && p < (1u << 31)) << p;
            for (std::uint32_t d = 3; d * d <= p; d += 2) ASSERT_NE(p % d, 0u) << p << " is not prime";
            EXPECT_EQ(std::count(primes.begin(), primes.end(), p), 1) << p;
            const bool carries = exp1_allows(degree, p);
            if (!carries) carrying = false;
            EXPECT_TRUE(carries || !carrying) << n << ": " << p << " carries the transforms but comes after one that does not";
            if (carries) {
                const int level = std::min(std::countr_zero(p - 1), exp_transform_log(degree));
                EXPECT_GE(level, exp_shortest_transform_log(degree)) << p;
                EXPECT_LE(level, last_level) << n << ": " << p << " comes after primes of shorter transforms";
                last_level = level;
            }
            // Up to N = 2^22 every prime of the table has a one-prime exponential.
            if (n <= (1 << 22)) {
                EXPECT_TRUE(carries) << n << ": " << p;
            }
            if (i + 1 == primes.size()) mpz_set(without_last.value, product.value);
            mpz_mul_ui(product.value, product.value, p);
        }
        EXPECT_GT(mpz_cmp(product.value, limit.value), 0) << n << ": too few primes";
        EXPECT_LE(mpz_cmp(without_last.value, limit.value), 0) << n << ": a prime to spare";
    }
}

}  // namespace
}  // namespace nimparts
