// Which primes each class of representations gets in an exact run. The classes
// by the low set bits of r (class_bounds.hpp) are gathered into a few tiers;
// every class of a tier gets the same primes, the first ones of the table's
// list, as many as make their product exceed twice the bound of the tier's sum
// and one spare prime more. Prime i of the table then sweeps only the tiers
// that need more than i primes, and each tier's sum is rebuilt from its own
// primes. Few tiers keep the residues the rebuild holds (one column of lines
// per tier and prime) near those of a plain table; four take nearly all the
// saving that one tier per class would.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "work/rep_ranges.hpp"
#include "exact/class_bounds.hpp"

namespace nimparts::exact {

struct ClassTier {
    std::vector<RepresentationClass> classes;
    std::vector<std::int64_t> class_bits;  // each class's proven bound: |[x^k] F_r| < 2^bits
    std::int64_t representations = 0;  // of the run's set in these classes
    std::int64_t sum_bits = 0;         // |the tier's sum at any k| < 2^sum_bits, proven
    std::size_t primes = 0;            // the first `primes` of the plan's primes
};

struct ClassPlan {
    // The table's primes, the fastest kind first; tier t uses the first
    // tiers[t].primes of them.
    std::vector<std::uint32_t> primes;
    // The tiers, those that need the most primes first; empty when one tier of
    // every representation costs no more (small N): the run is then swept as a
    // plain exact run, every prime over the whole set.
    std::vector<ClassTier> tiers;
    // (prime, representation) units of the plan and of the plain exact run.
    std::int64_t units = 0;
    std::int64_t plain_units = 0;
    std::size_t plain_primes = 0;  // the plain exact run's primes (one spare included)
};

inline constexpr int max_class_tiers = 4;
// Below min_class_n and above max_class_n every prime sweeps every representation.
inline constexpr std::int64_t min_class_n = 2048;
inline constexpr std::int64_t max_class_n = std::int64_t{1} << 24;

// The representations of `set` (sorted disjoint ranges) in class c.
std::int64_t class_count_in(const RepresentationClass& c, const std::vector<RepRange>& set);

// The proven bits of each of `classes` up to n (representation_bound(n, c).bits),
// in their order: the most of a plan's cost.
using ClassBitsMaker =
    std::function<std::vector<std::int64_t>(std::int64_t n, const std::vector<RepresentationClass>& classes)>;

// The bits of the classes i with i % parts == part, on this process's threads,
// and 0 for the others: the shares of several processes add up to the whole
// (nimparts-mpi's processes each make one and sum them).
std::vector<std::int64_t> class_bits_share(std::int64_t n, const std::vector<RepresentationClass>& classes, int part,
                                           int parts);

// Every class's bits, on this process's threads.
std::vector<std::int64_t> class_bits_here(std::int64_t n, const std::vector<RepresentationClass>& classes);

// The plan for an exact run up to n over `set` (of M/2 representations when
// full), given the primes the plain exact run takes (plain_primes: one spare
// included). Deterministic: every process, and nimparts-combine, make the same,
// whoever makes the classes' bits.
ClassPlan plan_classes(std::int64_t n, const std::vector<RepRange>& set, std::size_t plain_primes,
                       int tiers = max_class_tiers, const ClassBitsMaker& make_bits = class_bits_here);

// The plan of the whole table up to n taken over a part of its
// representations (a range or a shard): the same tiers and primes, so that
// the part's files of each prime and tier add up with the other parts', each
// tier's count and bound those of the part (never more primes than the whole
// table's tier needs, so they are enough).
ClassPlan restricted_to(ClassPlan plan, const std::vector<RepRange>& set);

// The primes that make a product above twice 2^sum_bits with one spare prime
// more (a tier's sum rebuilt in (-P/2, P/2], a wrong residue shown by its bound).
inline std::int64_t tier_bits_needed(std::int64_t sum_bits) { return sum_bits + 1 + 31; }

// The representations r whose residue modulo 2^low_bits is kept: a tier's
// classes as the sweep takes them.
ClassFilter filter_of(const std::vector<RepresentationClass>& classes);

}  // namespace nimparts::exact
