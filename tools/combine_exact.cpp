// Exact values from the files of several primes, plain or by tiers of classes:
// the primes and tiers checked against nimparts' own plan for N, each rebuilt
// from its residues and checked against its bound.
#include "tools/combine.hpp"

#include <gmp.h>

#include <algorithm>
#include <cmath>

#include "exact/class_plan.hpp"
#include "io/results.hpp"
#include "work/limits.hpp"
#include "engine/arith/modular.hpp"
#include "work/rep_ranges.hpp"
#include "work/run_types.hpp"

namespace nimparts::combine {

namespace {

// Exact values from the files of each tier of an exact table's classes (each
// the undivided sums of a tier over every representation modulo one prime, as
// `nimparts --tier T` writes them): the tiers of nimparts' own plan for N, each
// rebuilt from its primes and checked against its bound, then added and
// divided by M/2.
Result<Output> combine_tiers(const std::vector<ResultFile>& inputs) {
    // N and M/2 are taken from the first file, and the loop holds every other file to that N and
    // to all M/2 representations. Without this the tiers' sums could not be added line by line.
    const ResultFile& first = inputs.front();
    const std::int32_t n = first.manifest.n;
    const std::int64_t half = first.manifest.m / 2;
    const std::vector<RepRange> all = {{0, half}};
    for (const auto& input : inputs) {
        // Tier numbers start at 1, so 0 marks a full run. One can get here because a single tier
        // file is enough for combine_exact to choose this path. Refusing it now also keeps t - 1 a
        // valid index below.
        if (input.manifest.tier == 0) {
            return refusal(first.path + " and " + input.path + " mix the sums of a tier of classes and a full run's counts");
        }
        if (input.manifest.n != n) {
            return refusal(first.path + " and " + input.path + " differ in N (" + std::to_string(n) + " and " +
                           std::to_string(input.manifest.n) + ")");
        }
        if (input.manifest.ranges != all) {
            return refusal(input.path + " holds tier " + std::to_string(input.manifest.tier) + "'s sums over " +
                           ranges_text(input.manifest.ranges) + ", not over every representation");
        }
    }
    // The plan is worked out again from N, so its arguments must agree with those in primes_for of
    // combine_main.cpp, or the classes compared below could differ. 2 * (n / 2) is the largest
    // even number up to N (101 gives 100), as line k is about 2k; the 31 further bits make room
    // for a spare prime.
    const exact::ClassPlan plan = exact::plan_classes(
        n, all, exact::primes_for_table(n, exact::exact_bound_bits(2 * (n / 2)) + 31).size());
    const std::size_t count = plan.tiers.size();
    std::vector<exact::TierColumns> tiers(count);
    std::vector<std::vector<const ResultFile*>> files(count);
    for (const auto& input : inputs) {
        const auto t = static_cast<std::size_t>(input.manifest.tier);
        if (t > count) {
            return refusal(input.path + " holds tier " + std::to_string(t) + ", but an exact table up to N=" + std::to_string(n) +
                           " has " + std::to_string(count) + (count == 1 ? " tier" : " tiers"));
        }
        // The plan's classes in the manifest's form. The comparison covers their order too, and
        // sums over other classes could leave representations out of the total or count them
        // twice.
        std::vector<std::pair<int, std::int64_t>> classes;
        for (const auto& c : plan.tiers[t - 1].classes) classes.emplace_back(c.low_bits, c.residue);
        if (input.manifest.classes != classes) {
            return refusal(input.path + " holds tier " + std::to_string(t) +
                           " of other classes than this release's plan for N=" + std::to_string(n));
        }
        // Different tiers may share a prime, as each is rebuilt separately. Within a tier a repeat
        // adds no information: with 7 given twice, a sum is still known modulo 7, not 49.
        for (const ResultFile* other : files[t - 1]) {
            if (other->manifest.prime == input.manifest.prime) {
                return refusal(other->path + " and " + input.path + " hold tier " + std::to_string(t) + " for the same PRIME " +
                               std::to_string(input.manifest.prime));
            }
        }
        files[t - 1].push_back(&input);
        // Prime and column are added together because equal positions must mean the same file. The
        // column is a pointer into the input's values, not a copy.
        tiers[t - 1].primes.push_back(input.manifest.prime);
        tiers[t - 1].columns.push_back(input.values.data());
    }
    std::vector<std::uint32_t> used;
    for (std::size_t t = 0; t < count; ++t) {
        tiers[t].sum_bits = plan.tiers[t].sum_bits;
        tiers[t].representations = plan.tiers[t].representations;
        // Rebuilt in (-P/2, P/2]: the product must exceed twice the bound.
        const std::int64_t needed = tiers[t].sum_bits + 1;
        // Tier sums may be negative, and the sign costs one bit. Primes 7 and 11 give 77, which
        // tells -38 to 38 apart and so covers a bound of 2^5; 5 and 7 give 35, above 2^5 but
        // reaching just -17 to 17. A tier without files has no primes and is refused here as well.
        if (!exact::primes_to_add(tiers[t].primes, needed).empty()) {
            // The plan's own primes of the tier that were not given, as many as it takes.
            std::vector<std::uint32_t> more, have = tiers[t].primes;
            // A tier uses the leading plan.tiers[t].primes entries of plan.primes. With the first
            // and third given and one more needed, the walk skips the first, suggests the second
            // and stops.
            for (std::size_t i = 0; i < plan.tiers[t].primes && !exact::primes_to_add(have, needed).empty(); ++i) {
                if (std::find(have.begin(), have.end(), plan.primes[i]) != have.end()) continue;
                more.push_back(plan.primes[i]);
                have.push_back(plan.primes[i]);
            }
            std::string message = "too few primes for tier " + std::to_string(t + 1) + ": its sums up to N=" +
                                  std::to_string(n) + " may reach 2^" + std::to_string(tiers[t].sum_bits) +
                                  " in magnitude, beyond half the product of the " +
                                  std::to_string(tiers[t].primes.size()) + " given; add " + std::to_string(more.size()) +
                                  " more 31-bit " + (more.size() == 1 ? "prime" : "primes") + ", e.g.";
            for (std::uint32_t p : more) {
                message += ' ';
                message += std::to_string(p);
            }
            return refusal(message);
        }
        for (std::uint32_t p : tiers[t].primes) {
            if (std::find(used.begin(), used.end(), p) == used.end()) used.push_back(p);
        }
    }
    const std::int64_t lines = first.manifest.lines;
    Output output;
    // Nothing is rebuilt until the writer calls this. The locals are captured by value since they
    // end with this function, but the column pointers in tiers still lead to the caller's inputs,
    // which must be alive then.
    output.produce = [tiers, lines, half](ResultLines& out) -> Step {
        // Stays -1 when each tier keeps its bound but the total fails, so that no single tier is
        // blamed.
        int failed_tier = -1;
        const auto bad = exact::reconstruct_tiers(tiers, static_cast<std::size_t>(lines), half, half,
                                                  [&out](std::size_t k, const std::string& value) {
                                                      out.integer(static_cast<std::int64_t>(k), value);
                                                      return !out.failed();
                                                  },
                                                  &failed_tier);
        if (bad) {
            const std::string at = "line " + std::to_string(*bad + 1) + " (k=" + std::to_string(*bad) + "): ";
            if (failed_tier >= 0) {
                return refusal(at + "tier " + std::to_string(failed_tier + 1) +
                               "'s reconstructed sum exceeds its bound; one of that tier's inputs is wrong");
            }
            return refusal(at + "the tiers' total is no count of the partitions of " + std::to_string(2 * *bad) +
                           " times M/2; one of the inputs is wrong");
        }
        return std::nullopt;
    };
    return output;
}

}  // namespace

Result<Output> combine_exact(const std::vector<ResultFile>& inputs) {
    const ResultFile& first = inputs.front();
    // This comes before the check for normalized files because tier sums are undivided by nature.
    // A file that is already exact does not select the tier path, and is refused on either one.
    if (std::any_of(inputs.begin(), inputs.end(), [](const ResultFile& f) { return f.manifest.tier > 0 && !f.manifest.exact; })) {
        for (const auto& input : inputs) {
            if (input.manifest.exact) return refusal(input.path + " holds exact values already; combine them without --exact");
        }
        return combine_tiers(inputs);
    }
    std::vector<std::uint32_t> primes;
    for (const auto& input : inputs) {
        if (input.manifest.exact) return refusal(input.path + " holds exact values already; combine them without --exact");
        if (!input.manifest.normalized) {
            return refusal(input.path + " holds undivided partial sums of " + ranges_text(input.manifest.ranges) +
                           "; combine the partial runs of each prime first");
        }
        if (input.manifest.n != first.manifest.n) {
            return refusal(first.path + " and " + input.path + " differ in N (" + std::to_string(first.manifest.n) + " and " +
                           std::to_string(input.manifest.n) + ")");
        }
        // Each earlier input has added exactly one prime, so primes[i] belongs to inputs[i] and
        // the message can name both files.
        for (std::size_t i = 0; i < primes.size(); ++i) {
            if (primes[i] == input.manifest.prime) {
                return refusal(inputs[i].path + " and " + input.path + " have the same PRIME " + std::to_string(primes[i]));
            }
        }
        primes.push_back(input.manifest.prime);
    }
    const std::int64_t lines = first.manifest.lines;
    // The last line holds the largest count: 51 lines end at k=50, the partitions of 100. Counts
    // are not negative, so no sign bit is added here, unlike for tiers.
    const std::int64_t needed = exact::exact_bound_bits(2 * (lines - 1));
    if (const auto more = exact::primes_to_add(primes, needed); !more.empty()) {
        std::string message = "too few primes: the values up to N=" + std::to_string(first.manifest.n) +
                              " may reach 2^" + std::to_string(needed) + ", beyond the product of the " +
                              std::to_string(primes.size()) + " given; add " + std::to_string(more.size()) +
                              " more 31-bit " + (more.size() == 1 ? "prime" : "primes") + ", e.g.";
        for (std::uint32_t p : more) {
            message += ' ';
            message += std::to_string(p);
        }
        return refusal(message);
    }

    // The values are made as they are written: a table at N = 2^22 is gigabytes.
    Output output;
    // The inputs are captured by reference, which spares copying the residues but requires the
    // caller's vector to outlive this function object.
    output.produce = [&inputs, primes, lines](ResultLines& out) -> Step {
        std::vector<const std::uint32_t*> columns;
        for (const auto& input : inputs) columns.push_back(input.values.data());
        const auto bad = exact::reconstruct_each(primes, columns, static_cast<std::size_t>(lines), true, 1,
                                                 [&out](std::size_t k, const std::string& value) {
                                                     out.integer(static_cast<std::int64_t>(k), value);
                                                     return !out.failed();
                                                 });
        // A value past its bound betrays a wrong residue. With primes 7 and 11 and a bound of 20,
        // residues 5 and 5 give 5, while 5 and 6 give 61. A wrong residue may still land below the
        // bound, so this check cannot catch every error.
        if (bad) {
            return refusal("line " + std::to_string(*bad + 1) + " (k=" + std::to_string(*bad) +
                           "): the reconstructed value exceeds the bound for the partitions of " +
                           std::to_string(2 * *bad) + "; one of the inputs is wrong");
        }
        return std::nullopt;
    };
    return output;
}

}  // namespace nimparts::combine
