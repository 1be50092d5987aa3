// The proven class bounds against what they bound: every class's undivided sums
// and every single series in it, built exactly (the tool's own exponential
// modulo enough primes for the plain bound, rebuilt by Garner's method), must lie
// strictly below the bound at every k <= N; the classes must split the
// representations into whole work items; and the plan of primes per class must
// give each class what its bound asks and never more than a full table.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "bench/class_sums.hpp"
#include "engine/sweep/sweep.hpp"
#include "exact/class_bounds.hpp"
#include "exact/class_plan.hpp"
#include "exact/exact_values.hpp"

namespace nimparts::exact {
namespace {

std::vector<std::vector<RepresentationClass>> class_sets(std::int64_t m) {
    return {trailing_zero_classes(m), low_set_bit_classes(m), low_set_bit_classes(m, 1, 3, 2)};
}

// Every r < M/2 in exactly one class, the sizes right, and every work item of
// every size (a group r + b M/(2g), a pair, a single) inside one class: the
// sweep's items can then follow the classes.
TEST(ClassBounds, ClassesSplitTheRepresentationsIntoWholeItems) {
    for (std::int32_t m = 2; m <= (1 << 16); m *= 2) {
        for (const auto& classes : class_sets(m)) {
            std::vector<int> owner(static_cast<std::size_t>(m / 2), -1);
            std::int64_t total = 0;
            for (std::size_t c = 0; c < classes.size(); ++c) {
                std::int64_t count = 0;
                for (std::int64_t r = 0; r < m / 2; ++r) {
                    if (!in_class(classes[c], r)) continue;
                    ASSERT_EQ(owner[static_cast<std::size_t>(r)], -1) << "m=" << m << " r=" << r << " in two classes";
                    owner[static_cast<std::size_t>(r)] = static_cast<int>(c);
                    ++count;
                }
                EXPECT_EQ(count, class_size(classes[c], m)) << "m=" << m << " class " << c;
                total += count;
            }
            ASSERT_EQ(total, m / 2) << "m=" << m;
            const RunParams params = full_run_params(m, 2147483647u);
            for (int group : {2, 4, 8, 16}) {
                const WorkItems items = split_into_items(params, params.set, group);
                for (const auto& level : items.levels) {
                    for (const RepRange& starts : level.starts) {
                        for (std::int64_t r = starts.begin; r < starts.end; ++r) {
                            for (int b = 1; b < level.size; ++b) {
                                ASSERT_EQ(owner[static_cast<std::size_t>(r + b * level.step)],
                                          owner[static_cast<std::size_t>(r)])
                                    << "m=" << m << " item of " << level.size << " at r=" << r;
                            }
                        }
                    }
                }
            }
        }
    }
}

// The bound above every measured sum and series, exactly, at every k <= N.
void expect_bounds_hold(std::int32_t n, const std::vector<RepresentationClass>& classes) {
    const std::int64_t m = largest_power_of_two_not_above(n);
    std::vector<std::int64_t> rep_bits;
    for (const auto& c : classes) rep_bits.push_back(representation_bound(n, c).bits);
    const auto measured = bench::measure_classes(n, classes, rep_bits, [](std::int64_t) { return true; });
    for (std::size_t c = 0; c < classes.size(); ++c) {
        EXPECT_TRUE(measured[c].sums_within) << "N=" << n << " class r=" << classes[c].residue << " mod 2^"
                                             << classes[c].low_bits << ": a sum of max 2^" << measured[c].sum_log2
                                             << " over " << class_size(classes[c], m) << " x 2^" << rep_bits[c];
        EXPECT_TRUE(measured[c].reps_within) << "N=" << n << " class r=" << classes[c].residue << " mod 2^"
                                             << classes[c].low_bits << ": r=" << measured[c].worst_rep << " reaches 2^"
                                             << measured[c].rep_log2 << ", bound 2^" << rep_bits[c];
    }
}

TEST(ClassBounds, AboveEveryMeasuredSumAtPowersOfTwo) {
    for (std::int32_t n : {64, 256, 1024}) {
        for (const auto& classes : class_sets(largest_power_of_two_not_above(n))) expect_bounds_hold(n, classes);
    }
    expect_bounds_hold(4096, low_set_bit_classes(4096));
}

// The same sums from an independent exact computation: each series built by
// the passes in big integers, F_r = prod 1/(1 - s_r(j) x^j), and the classes'
// sums and largest values compared with what the measurement (the exponential
// modulo primes, rebuilt) found, and with the bound.
TEST(ClassBounds, BigIntegerSeriesAgreeAndLieBelow) {
    for (std::int32_t n : {200, 300}) {
        const std::int64_t m = largest_power_of_two_not_above(n);
        const auto classes = low_set_bit_classes(m, 1, 2, 3);
        std::vector<std::int64_t> rep_bits;
        for (const auto& c : classes) rep_bits.push_back(representation_bound(n, c).bits);
        const auto measured = bench::measure_classes(n, classes, rep_bits, [](std::int64_t) { return true; });
        const std::size_t len = static_cast<std::size_t>(n) + 1;
        std::vector<std::vector<Integer>> sums(classes.size());
        for (auto& row : sums) row = std::vector<Integer>(len);
        std::vector<double> rep_max(classes.size(), -1);
        std::vector<Integer> f(len);
        for (std::int64_t r = 0; r < m / 2; ++r) {
            for (auto& x : f) mpz_set_ui(x.value, 0);
            mpz_set_ui(f[0].value, 1);
            for (std::int64_t j = 1; j < m; ++j) {
                const bool minus = std::popcount(static_cast<std::uint64_t>((2 * r) & j)) % 2 == 1;
                for (std::size_t k = static_cast<std::size_t>(j); k < len; ++k) {
                    if (minus) {
                        mpz_sub(f[k].value, f[k].value, f[k - static_cast<std::size_t>(j)].value);
                    } else {
                        mpz_add(f[k].value, f[k].value, f[k - static_cast<std::size_t>(j)].value);
                    }
                }
            }
            std::size_t c = 0;
            while (!in_class(classes[c], r)) ++c;
            for (std::size_t k = 0; k < len; ++k) {
                mpz_add(sums[c][k].value, sums[c][k].value, f[k].value);
                rep_max[c] = std::max(rep_max[c], bench::log2_of(f[k].value));
                Integer limit;
                mpz_set_ui(limit.value, 1);
                mpz_mul_2exp(limit.value, limit.value, static_cast<mp_bitcnt_t>(rep_bits[c]));
                ASSERT_LT(mpz_cmpabs(f[k].value, limit.value), 0) << "N=" << n << " r=" << r << " k=" << k;
            }
        }
        for (std::size_t c = 0; c < classes.size(); ++c) {
            double sum_max = -1;
            Integer limit;
            mpz_set_ui(limit.value, static_cast<unsigned long>(class_size(classes[c], m)));
            mpz_mul_2exp(limit.value, limit.value, static_cast<mp_bitcnt_t>(rep_bits[c]));
            for (std::size_t k = 0; k < len; ++k) {
                sum_max = std::max(sum_max, bench::log2_of(sums[c][k].value));
                ASSERT_LT(mpz_cmpabs(sums[c][k].value, limit.value), 0) << "N=" << n << " class " << c << " k=" << k;
            }
            EXPECT_NEAR(sum_max, measured[c].sum_log2, 1e-9) << "N=" << n << " class " << c;
            EXPECT_NEAR(rep_max[c], measured[c].rep_log2, 1e-9) << "N=" << n << " class " << c;
        }
    }
}

// The check itself: bounds some bits below the proven ones (the measured sums
// lie 13 to 17 bits below them at these sizes) must be caught, for the sums and
// for the single series alike.
TEST(ClassBounds, MeasurementCatchesABoundTooLow) {
    const std::int32_t n = 1024;
    const auto classes = trailing_zero_classes(n);
    std::vector<std::int64_t> low_bits;
    for (const auto& c : classes) low_bits.push_back(representation_bound(n, c).bits - 24);
    const auto measured = bench::measure_classes(n, classes, low_bits, [](std::int64_t) { return true; });
    for (std::size_t c = 0; c < classes.size(); ++c) {
        EXPECT_FALSE(measured[c].reps_within) << "class " << c;
        EXPECT_FALSE(measured[c].sums_within) << "class " << c;
    }
}

TEST(ClassBounds, AboveEveryMeasuredSumAtRandomN) {
    std::mt19937_64 random(38);
    std::uniform_int_distribution<std::int32_t> pick(70, 3000);
    for (int trial = 0; trial < 3; ++trial) {
        const std::int32_t n = pick(random);
        SCOPED_TRACE("random N = " + std::to_string(n) + " (seed 38)");
        expect_bounds_hold(n, low_set_bit_classes(largest_power_of_two_not_above(n)));
    }
}

// The Cauchy bound must be worth having where the measured sums are small: the
// classes away from the top lie well below p(N) (a guard against a bound that
// only ever falls back on p(N), which would hold and be useless), and the bound
// is never below what the measured sums need.
TEST(ClassBounds, FarBelowPartitionsWhereTheSumsAre) {
    const std::int32_t n = 4096;
    const std::int64_t p_bits = exact_bound_bits(n);
    for (const auto& c : trailing_zero_classes(n)) {
        const auto bound = representation_bound(n, c);
        EXPECT_LE(bound.bits, p_bits);
        if (c.residue != 0 && std::countr_zero(static_cast<std::uint64_t>(c.residue)) <= 3) {
            EXPECT_FALSE(bound.from_partitions) << "v2=" << std::countr_zero(static_cast<std::uint64_t>(c.residue));
            EXPECT_LT(static_cast<double>(bound.bits), 0.8 * static_cast<double>(p_bits));
        }
    }
}

// The plan: each class gets the leading primes of a full table's list, enough
// for twice its sum's bound and a spare, never more than a full table, and in
// all fewer (prime, representation) units than today at 2^16.
TEST(ClassBounds, PlanGivesEachClassThePrimesItsBoundNeeds) {
    const std::int64_t n = 65536;
    const auto classes = low_set_bit_classes(n);
    const auto plan = plan_class_primes(n, classes);
    const std::size_t today = full_table_primes(n);
    const auto list = primes_for_table(n, exact_bound_bits(n) + 31);
    ASSERT_EQ(list.size(), today);
    double units = 0;
    for (const auto& entry : plan) {
        ASSERT_GE(entry.primes, 2u);
        ASSERT_LE(entry.primes, today + 1);
        const auto own = primes_for_table(n, entry.sum_bits + 1 + 31);
        ASSERT_EQ(own.size(), entry.primes);
        for (std::size_t i = 0; i < std::min(own.size(), list.size()); ++i) ASSERT_EQ(own[i], list[i]);
        // The product without its last prime is still below 2^(sum_bits + 32):
        // no prime more than asked for.
        Integer product;
        mpz_set_ui(product.value, 1);
        for (std::size_t i = 0; i + 1 < own.size(); ++i) mpz_mul_ui(product.value, product.value, own[i]);
        EXPECT_LE(static_cast<std::int64_t>(mpz_sizeinbase(product.value, 2)), entry.sum_bits + 32);
        mpz_mul_ui(product.value, product.value, own.back());
        EXPECT_GT(static_cast<std::int64_t>(mpz_sizeinbase(product.value, 2)), entry.sum_bits + 32);
        units += static_cast<double>(entry.size) * static_cast<double>(entry.primes);
    }
    EXPECT_LT(units, 0.8 * static_cast<double>(n / 2) * static_cast<double>(today));
}

// The tiers of an exact run, for full sets, ranges and shards: every
// representation of the set in exactly one tier, each tier's bound above the
// measured sums of its classes, its primes the fewest whose product exceeds
// twice that bound with a spare prime's bits more, a prefix of the table's
// primes, and the whole plan cheaper than every prime over every
// representation.
TEST(ClassPlan, TiersCoverTheSetOnceAndGetThePrimesTheirBoundsNeed) {
    struct Case {
        std::int32_t n;
        std::vector<RepRange> set;
    };
    const std::vector<Case> cases = {
        {2048, {{0, 1024}}},
        {4096, {{0, 2048}}},
        {4097, {{100, 1500}}},
        {4096, shard_set(4096, 2, 3, 16)},
    };
    for (const Case& c : cases) {
        const std::string where = "N=" + std::to_string(c.n) + " set " + std::to_string(c.set.size()) + " ranges from " +
                                  std::to_string(c.set.front().begin);
        const std::int64_t total = representation_total_of(c.set);
        const std::size_t plain = primes_for_table(c.n, exact_bound_bits(c.n - c.n % 2) + 31).size();
        const ClassPlan plan = plan_classes(c.n, c.set, plain);
        ASSERT_GE(plan.tiers.size(), 2u) << where;
        ASSERT_LE(plan.tiers.size(), static_cast<std::size_t>(max_class_tiers)) << where;
        EXPECT_LT(plan.units, plan.plain_units) << where;
        const auto longest = primes_for_table(c.n, 64 * 31 * 8);
        ASSERT_LE(plan.primes.size(), longest.size()) << where;
        EXPECT_TRUE(std::equal(plan.primes.begin(), plan.primes.end(), longest.begin())) << where;

        std::int64_t units = 0, covered = 0;
        std::vector<ClassFilter> filters;
        for (std::size_t t = 0; t < plan.tiers.size(); ++t) {
            const ClassTier& tier = plan.tiers[t];
            filters.push_back(filter_of(tier.classes));
            EXPECT_EQ(kept_count(c.set, filters.back()), tier.representations) << where << " tier " << t + 1;
            units += tier.representations * static_cast<std::int64_t>(tier.primes);
            covered += tier.representations;
            if (t > 0) {
                EXPECT_LT(tier.primes, plan.tiers[t - 1].primes) << where;
            }
            ASSERT_LE(tier.primes, plan.primes.size()) << where;
            // Fewest primes: the product of tier.primes exceeds 2^(bits), that of one fewer does not.
            Integer product, limit;
            mpz_set_ui(product.value, 1);
            for (std::size_t i = 0; i + 1 < tier.primes; ++i) mpz_mul_ui(product.value, product.value, plan.primes[i]);
            mpz_set_ui(limit.value, 1);
            mpz_mul_2exp(limit.value, limit.value, static_cast<mp_bitcnt_t>(tier_bits_needed(tier.sum_bits)));
            EXPECT_LT(mpz_cmp(product.value, limit.value), 0) << where << " tier " << t + 1;
            mpz_mul_ui(product.value, product.value, plan.primes[tier.primes - 1]);
            EXPECT_GT(mpz_cmp(product.value, limit.value), 0) << where << " tier " << t + 1;

            // The tier's bound above the sum of its classes' measured largest
            // sums (for full sets: the measurement builds every series).
            if (c.set != std::vector<RepRange>{{0, c.n / 2}}) continue;
            std::vector<std::int64_t> rep_bits;
            for (const auto& k : tier.classes) rep_bits.push_back(representation_bound(c.n, k).bits);
            const auto measured = bench::measure_classes(c.n, tier.classes, rep_bits, [&](std::int64_t r) {
                return !intersect_ranges(c.set, {{r, r + 1}}).empty();
            });
            double sum = 0;
            for (const auto& m : measured) sum += m.sum_log2 < 0 ? 0 : std::exp2(m.sum_log2);
            if (sum > 0) {
                EXPECT_LT(std::log2(sum), static_cast<double>(tier.sum_bits)) << where << " tier " << t + 1;
            }
        }
        EXPECT_EQ(units, plan.units) << where;
        EXPECT_EQ(covered, total) << where;
        for (const RepRange& range : c.set) {
            for (std::int64_t r = range.begin; r < range.end; ++r) {
                int owners = 0;
                for (const ClassFilter& filter : filters) owners += filter.keeps(r) ? 1 : 0;
                ASSERT_EQ(owners, 1) << where << " r=" << r;
            }
        }
        // The plan is made alike everywhere (every process, and nimparts-combine).
        const ClassPlan again = plan_classes(c.n, c.set, plain);
        ASSERT_EQ(again.tiers.size(), plan.tiers.size()) << where;
        for (std::size_t t = 0; t < plan.tiers.size(); ++t) {
            EXPECT_EQ(again.tiers[t].classes, plan.tiers[t].classes) << where;
            EXPECT_EQ(again.tiers[t].sum_bits, plan.tiers[t].sum_bits) << where;
        }
    }
    // Below the size where the classes pay, and for an empty set: no tiers.
    EXPECT_TRUE(plan_classes(2047, {{0, 512}}, 7).tiers.empty());
    EXPECT_TRUE(plan_classes(4096, {}, 9).tiers.empty());
}

// The processes of an MPI job each make a share of the classes' bounds and
// sum them: whatever the count of processes (more than the classes, too), each
// share holds only its own classes, and the sum gives the plan of one process.
TEST(ClassPlan, SharedBoundsGiveThePlanOfOneProcess) {
    const std::int64_t n = 2048;
    const std::size_t plain = full_table_primes(n);
    const ClassPlan alone = plan_classes(n, {{0, n / 2}}, plain);
    ASSERT_GE(alone.tiers.size(), 2u);
    for (int parts : {3, 40}) {
        const ClassBitsMaker shared = [parts](std::int64_t m, const std::vector<RepresentationClass>& some) {
            std::vector<std::int64_t> sum(some.size(), 0);
            for (int part = 0; part < parts; ++part) {
                const auto share = class_bits_share(m, some, part, parts);
                for (std::size_t i = 0; i < some.size(); ++i) {
                    const bool own = static_cast<int>(i % static_cast<std::size_t>(parts)) == part;
                    EXPECT_EQ(share[i] > 0, own) << "class " << i << ", part " << part << " of " << parts;
                    sum[i] += share[i];
                }
            }
            return sum;
        };
        const ClassPlan split = plan_classes(n, {{0, n / 2}}, plain, max_class_tiers, shared);
        ASSERT_EQ(split.tiers.size(), alone.tiers.size()) << parts << " parts";
        for (std::size_t t = 0; t < alone.tiers.size(); ++t) {
            EXPECT_EQ(split.tiers[t].classes, alone.tiers[t].classes) << parts << " parts";
            EXPECT_EQ(split.tiers[t].class_bits, alone.tiers[t].class_bits) << parts << " parts";
            EXPECT_EQ(split.tiers[t].primes, alone.tiers[t].primes) << parts << " parts";
        }
        EXPECT_EQ(split.units, alone.units) << parts << " parts";
    }
}

}  // namespace
}  // namespace nimparts::exact
