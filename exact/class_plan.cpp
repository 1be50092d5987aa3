// The tiers of an exact run: each class's proven bound, the classes ordered by
// the primes their own sums need, and the split of that order into at most
// four runs of classes that costs the fewest (prime, representation) units.
#include "exact/class_plan.hpp"

#include <gmp.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "exact/exact_values.hpp"

namespace nimparts::exact {

std::int64_t class_count_in(const RepresentationClass& c, const std::vector<RepRange>& set) {
    ClassFilter filter;
    filter.low_bits = c.low_bits;
    filter.keep.assign(std::size_t{1} << c.low_bits, 0);
    filter.keep[static_cast<std::size_t>(c.residue)] = 1;
    return kept_count(set, filter);
}

ClassFilter filter_of(const std::vector<RepresentationClass>& classes) {
    std::vector<std::pair<int, std::int64_t>> pairs;
    for (const auto& c : classes) pairs.emplace_back(c.low_bits, c.residue);
    return class_filter(pairs);
}

namespace {

// A bound on a sum over classes, the sum of count 2^bits over them, counted
// exactly: |the sum| < 2^bits() (0 bits for no representation: the sum is 0).
struct SumBound {
    Integer sum, term;
    void add(std::int64_t count, std::int64_t bits) {
        mpz_set_ui(term.value, static_cast<unsigned long>(count));
        mpz_mul_2exp(term.value, term.value, static_cast<mp_bitcnt_t>(bits));
        mpz_add(sum.value, sum.value, term.value);
    }
    std::int64_t bits() const {
        return mpz_sgn(sum.value) == 0 ? 0 : static_cast<std::int64_t>(mpz_sizeinbase(sum.value, 2));
    }
};

// The bit length of the product of the first i primes, for i = 0 .. size.
std::vector<std::int64_t> product_bits(const std::vector<std::uint32_t>& primes) {
    std::vector<std::int64_t> bits{1};
    Integer product;
    mpz_set_ui(product.value, 1);
    for (std::uint32_t p : primes) {
        mpz_mul_ui(product.value, product.value, p);
        bits.push_back(static_cast<std::int64_t>(mpz_sizeinbase(product.value, 2)));
    }
    return bits;
}

// How many of the first primes make a product above 2^bits (an odd product of
// bit length above bits exceeds 2^bits); prefix_bits.size() when none do.
std::size_t primes_above(const std::vector<std::int64_t>& prefix_bits, std::int64_t bits) {
    return static_cast<std::size_t>(std::upper_bound(prefix_bits.begin(), prefix_bits.end(), bits) - prefix_bits.begin());
}

}  // namespace

std::vector<std::int64_t> class_bits_share(std::int64_t n, const std::vector<RepresentationClass>& classes, int part,
                                           int parts) {
    std::vector<std::int64_t> bits(classes.size(), 0);
    const auto count = static_cast<std::int64_t>(classes.size());
    // In parallel: Arb keeps its constants per thread.
#pragma omp parallel for schedule(dynamic, 1)
    for (std::int64_t i = part; i < count; i += parts) {
        bits[static_cast<std::size_t>(i)] = representation_bound(n, classes[static_cast<std::size_t>(i)]).bits;
    }
    return bits;
}

std::vector<std::int64_t> class_bits_here(std::int64_t n, const std::vector<RepresentationClass>& classes) {
    return class_bits_share(n, classes, 0, 1);
}

ClassPlan plan_classes(std::int64_t n, const std::vector<RepRange>& set, std::size_t plain_primes, int tiers,
                       const ClassBitsMaker& make_bits) {
    ClassPlan plan;
    const std::int64_t m = std::int64_t{1} << (std::bit_width(static_cast<std::uint64_t>(std::max<std::int64_t>(n, 1))) - 1);
    const std::int64_t total = representation_total_of(set);
    plan.plain_units = total * static_cast<std::int64_t>(plain_primes);
    plan.plain_primes = plain_primes;
    plan.units = plan.plain_units;
    const std::vector<RepresentationClass> classes = low_set_bit_classes(m);
    // Below N = 2048 a table takes at most seven primes and a fraction of a
    // second: the classes' bounds would cost more than they save. Above 2^24
    // they would take hours to make (and such tables, years to run).
    // An odd N has the table of N - 1, and the same plan.
    const std::int64_t even = n - n % 2;
    if (classes.size() < 2 || total == 0 || even < min_class_n || even > max_class_n || tiers < 2) return plan;

    // The classes the set meets (a set within one class has nothing to
    // split), each one's bound, ordered by the bits of their own sums.
    std::vector<std::int64_t> counts(classes.size()), bits(classes.size()), own(classes.size());
    std::vector<std::size_t> order;
    for (std::size_t c = 0; c < classes.size(); ++c) {
        counts[c] = class_count_in(classes[c], set);
        if (counts[c] > 0) order.push_back(c);
    }
    if (order.size() < 2) return plan;
    std::vector<RepresentationClass> met;
    for (const std::size_t c : order) met.push_back(classes[c]);
    const std::vector<std::int64_t> made = make_bits(even, met);
    if (made.size() != met.size()) throw std::logic_error("plan_classes: the bits of another count of classes");
    for (std::size_t i = 0; i < order.size(); ++i) {
        RepresentationBound bound;
        bound.bits = made[i];
        bits[order[i]] = bound.bits;
        own[order[i]] = sum_bound_bits(bound, counts[order[i]]);
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return own[a] > own[b]; });

    // The primes: enough for the sum over every class, the largest tier's
    // need; each tier takes a prefix of them (the list is made greedily in a
    // fixed order, so a shorter need is a prefix of a longer one).
    SumBound all;
    for (const std::size_t c : order) all.add(counts[c], bits[c]);
    const std::int64_t all_bits = all.bits();
    const std::vector<std::uint32_t> primes = primes_for_table(n, tier_bits_needed(all_bits));

    // Split the order into at most `tiers` runs: cost[i][j] is the units of
    // classes i .. j - 1 as one tier; best[t][j] the least units of the first j
    // classes in t tiers.
    const std::size_t count = order.size();
    std::vector<std::vector<std::size_t>> need(count + 1, std::vector<std::size_t>(count + 1, 0));
    std::vector<std::int64_t> reps_before(count + 1, 0);
    for (std::size_t i = 0; i < count; ++i) reps_before[i + 1] = reps_before[i] + counts[order[i]];
    const std::vector<std::int64_t> prefix_bits = product_bits(primes);
    std::vector<std::vector<std::int64_t>> tier_bits(count + 1, std::vector<std::int64_t>(count + 1, 0));
    for (std::size_t i = 0; i < count; ++i) {
        SumBound sum;
        for (std::size_t j = i + 1; j <= count; ++j) {
            sum.add(counts[order[j - 1]], bits[order[j - 1]]);
            tier_bits[i][j] = sum.bits();
            need[i][j] = primes_above(prefix_bits, tier_bits_needed(tier_bits[i][j]));
        }
    }
    const auto cost = [&](std::size_t i, std::size_t j) {
        return (reps_before[j] - reps_before[i]) * static_cast<std::int64_t>(need[i][j]);
    };
    constexpr std::int64_t none = std::numeric_limits<std::int64_t>::max();
    const auto most = static_cast<std::size_t>(tiers);
    std::vector<std::vector<std::int64_t>> best(most + 1, std::vector<std::int64_t>(count + 1, none));
    std::vector<std::vector<std::size_t>> cut(most + 1, std::vector<std::size_t>(count + 1, 0));
    best[0][0] = 0;
    for (std::size_t t = 1; t <= most; ++t) {
        for (std::size_t j = 1; j <= count; ++j) {
            for (std::size_t i = 0; i < j; ++i) {
                if (best[t - 1][i] == none) continue;
                const std::int64_t units = best[t - 1][i] + cost(i, j);
                if (units < best[t][j]) {
                    best[t][j] = units;
                    cut[t][j] = i;
                }
            }
        }
    }
    std::size_t chosen = 1;
    for (std::size_t t = 1; t <= most; ++t) {
        if (best[t][count] < best[chosen][count]) chosen = t;
    }
    // One tier of every class is the plain run with more primes (its bound
    // is the classes', not p(N)): only a split that costs less is taken.
    if (chosen < 2 || best[chosen][count] >= plan.plain_units) return plan;
    std::vector<ClassTier> found;
    for (std::size_t t = chosen, j = count; t > 0; --t) {
        const std::size_t i = cut[t][j];
        ClassTier tier;
        for (std::size_t k = i; k < j; ++k) {
            tier.classes.push_back(classes[order[k]]);
            tier.class_bits.push_back(bits[order[k]]);
        }
        tier.representations = reps_before[j] - reps_before[i];
        tier.sum_bits = tier_bits[i][j];
        tier.primes = need[i][j];
        found.push_back(std::move(tier));
        j = i;
    }
    std::reverse(found.begin(), found.end());  // the most primes first
    plan.tiers = std::move(found);
    std::size_t longest = 0;
    for (const ClassTier& tier : plan.tiers) longest = std::max(longest, tier.primes);
    plan.primes.assign(primes.begin(), primes.begin() + static_cast<std::ptrdiff_t>(longest));
    plan.units = best[chosen][count];
    return plan;
}

ClassPlan restricted_to(ClassPlan plan, const std::vector<RepRange>& set) {
    const std::int64_t total = representation_total_of(set);
    plan.units = 0;
    for (ClassTier& tier : plan.tiers) {
        SumBound sum;
        tier.representations = 0;
        for (std::size_t c = 0; c < tier.classes.size(); ++c) {
            const std::int64_t count = class_count_in(tier.classes[c], set);
            tier.representations += count;
            sum.add(count, tier.class_bits[c]);
        }
        tier.sum_bits = sum.bits();
        plan.units += tier.representations * static_cast<std::int64_t>(tier.primes);
    }
    plan.plain_units = total * static_cast<std::int64_t>(plan.plain_primes);
    return plan;
}

}  // namespace nimparts::exact
