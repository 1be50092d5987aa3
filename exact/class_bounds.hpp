// Proven bounds on the series of classes of representations. The undivided sums
// of most representations are far below p(N): a representation whose index has
// few trailing zero bits has signs that cancel on small parts, and its series
// grows about like the square root of the partition series. This file bounds,
// for a class of representations chosen by the low bits of r, every coefficient
// of every series of the class by Cauchy's estimate on one circle, with the
// maximum over the circle bounded in Arb's ball arithmetic (docs/method.md,
// "Bounds for classes of representations", has the proof). An exact table may
// then sweep each class modulo only the primes its bound needs.
#pragma once

#include <cstdint>
#include <vector>

namespace nimparts::exact {

// The representations r < M/2 with r = residue modulo 2^low_bits. Classes by
// the low bits of r are unions of the sweep's items as long as low_bits stays
// below log2(M/32): a group r + b M/(2g), b < g <= 16, and a pair r, r + M/4
// differ only in bits from log2(M/32) up.
struct RepresentationClass {
    int low_bits = 0;
    std::int64_t residue = 0;
    friend bool operator==(const RepresentationClass&, const RepresentationClass&) = default;
};

bool in_class(const RepresentationClass& c, std::int64_t r);

// How many r < m/2 the class holds.
std::int64_t class_size(const RepresentationClass& c, std::int64_t m);

// The classes by the trailing zero bits of r for M = m: v2(r) = s for
// s = 0 .. log2(m) - 6, that is r = 2^s modulo 2^(s + 1), and one class of the
// rest, r = 0 modulo m/32 (r = 0 and the r whose lowest set bit lies where a
// group of sixteen's members differ). For m < 64, one class of all r.
std::vector<RepresentationClass> trailing_zero_classes(std::int64_t m);

// Finer classes, by the lowest set bits of r: each class of v2(r) = s that
// holds at least 1/2^split_share of the representations is split by the
// position a = s + 1 .. s + depth of its next set bit (r = 2^s + 2^a modulo
// 2^(a + 1)), with one class for the rest of that s (r = 2^s modulo
// 2^(s + depth + 1)); and so on, each new class as large as that split by its
// next set bit in turn, up to `set_bits` set bits in all. No class looks at
// bits from log2(m/32) up. A representation whose next set bit lies far above
// its lowest has the largest series of its class, so classes of the low set
// bits pay where most representations are (docs/method.md).
std::vector<RepresentationClass> low_set_bit_classes(std::int64_t m, int split_share = 4, int depth = 7,
                                                     int set_bits = 3);

// A bound for every series of a class, proven in ball arithmetic:
// |[x^k] F_r| < 2^bits for every r in the class and every k <= n.
struct RepresentationBound {
    std::int64_t bits = 0;      // the proven bound, a whole number of bits
    double log2_bound = 0;      // the Cauchy bound's log2, rounded up (for reports)
    double rho = 0;             // the circle's radius
    bool from_partitions = false;  // p(n) was the smaller bound (bits = its bit length)
    std::int64_t evaluations = 0;  // ball evaluations of the circle's bound function
};

RepresentationBound representation_bound(std::int64_t n, const RepresentationClass& c);

// What sweeping each class modulo only the primes its bound needs takes: for
// each class its size, its bound, the bits of its sum's bound and how many of
// the primes of an exact table (primes_for_table's list, in its order) it needs:
// their product above twice the sum's bound, and a spare prime's bits more, as
// a full table has today. The classes' bounds are made in parallel.
struct ClassPrimes {
    RepresentationClass c;
    std::int64_t size = 0;
    RepresentationBound bound;
    std::int64_t sum_bits = 0;
    std::size_t primes = 0;
};
std::vector<ClassPrimes> plan_class_primes(std::int64_t n, const std::vector<RepresentationClass>& classes);

// The primes every representation needs today (a full table: p(n) and the spare).
std::size_t full_table_primes(std::int64_t n);

// Bits that bound the undivided sum, at any k <= n, over any `count`
// representations of a class whose bound is `bound`: |sum| < count 2^bits.
std::int64_t sum_bound_bits(const RepresentationBound& bound, std::int64_t count);

}  // namespace nimparts::exact
