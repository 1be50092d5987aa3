// Exact integers from residues modulo several primes: which primes an exact
// table needs (the fastest kind first), the bound that certifies a value, and
// Garner's reconstruction, plain or symmetric (for sums that may be negative).
#pragma once

#include <gmp.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nimparts::exact {

// RAII for GMP integers.
struct Integer {
    mpz_t value;
    Integer() { mpz_init(value); }
    ~Integer() { mpz_clear(value); }
    Integer(const Integer&) = delete;
    Integer& operator=(const Integer&) = delete;
};

// Bits that certainly bound the count for the total 2k: the count is at most
// p(2k) < exp(pi sqrt(4k/3)). Cheap, but about 20 bits above p(2k) itself near
// 2^16.
std::int64_t bound_bits(std::int64_t total);

// The bit length of p(total) itself (p(total) < 2^bits), computed exactly: what
// decides how many primes a table needs.
std::int64_t exact_bound_bits(std::int64_t total);

// The bits that bound line k's count when the table's top total has
// top_bits = exact_bound_bits(top): p grows with the total, so the smaller of
// the two bounds holds.
inline std::int64_t line_bound_bits(std::int64_t total, std::int64_t top_bits) {
    return std::min(bound_bits(total), top_bits);
}

// The largest primes below 2^31 not in `used`, as many as make the product of
// `used` and them exceed 2^bits.
std::vector<std::uint32_t> primes_to_add(const std::vector<std::uint32_t>& used, std::int64_t bits);

// The primes for an exact table up to n, the fastest kind first: the largest
// primes below 2^31 that carry the exponential's transforms for n, then those
// that carry transforms a half, a quarter or an eighth as long (all of them the exp1
// engine runs), then, if those are too few, the largest others; enough that
// their product exceeds 2^bits. Which engine runs each is the plan's choice.
std::vector<std::uint32_t> primes_for_table(std::int64_t n, std::int64_t bits);

// Garner's method over distinct primes: x = r0 + p0 (t1 + p1 (t2 + ...)), the
// products of the earlier primes and their inverses made once.
class Garner {
public:
    explicit Garner(std::vector<std::uint32_t> primes);
    const std::vector<std::uint32_t>& primes() const { return primes_; }
    // The integer in [0, P) with residues[i] modulo primes[i] into x; symmetric:
    // in (-P/2, P/2] instead.
    void reconstruct(const std::vector<std::uint32_t>& residues, bool symmetric, mpz_t x) const;

private:
    std::vector<std::uint32_t> primes_;
    std::vector<Integer> prefix_;
    std::vector<std::uint32_t> prefix_inverse_;
    Integer product_, half_;
};

// Decimal text of x.
std::string decimal(const mpz_t x);

// A table's exact lines k = 0 .. lines - 1 from each prime's residues
// (columns[i][k] modulo primes[i]), made one at a time and each checked against
// its bound: for counts (full) 0 <= value < 2^b, for undivided sums over
// `representations` |value| <= R 2^b, b the bits of line k's bound. emit(k,
// decimal) takes each line and returns false to stop there (a write that
// failed). The index of the first line out of its bound (which proves a residue
// wrong), or nullopt. The one reconstruction of both tools: nimparts --exact and
// nimparts-combine --exact write what it emits.
std::optional<std::size_t> reconstruct_each(const std::vector<std::uint32_t>& primes,
                                            const std::vector<const std::uint32_t*>& columns, std::size_t lines,
                                            bool full, std::int64_t representations,
                                            const std::function<bool(std::size_t k, const std::string& decimal)>& emit);

// One tier of an exact run's classes of representations: the undivided sums of
// its `representations` modulo each of its primes (columns[i][k] modulo
// primes[i]), bounded by |sum| < 2^sum_bits at every line.
struct TierColumns {
    std::vector<std::uint32_t> primes;
    std::vector<const std::uint32_t*> columns;
    std::int64_t sum_bits = 0;
    std::int64_t representations = 0;
};

// The lines of a run swept in tiers: each tier's sum rebuilt symmetrically from
// its own primes and checked against its bound (and against R_t 2^b, b the
// bits of line k's bound), the tiers added; for a full run (divisor = M/2) the
// total must be a multiple of M/2 and the count below 2^b, else the undivided
// sum over `representations` lies within R 2^b. The first line where a check
// fails (a residue is wrong), or nullopt; emit as reconstruct_each.
// failed_tier, when given, is set to the index of the tier whose own check
// failed at that line, or to -1 when only the total's did.
std::optional<std::size_t> reconstruct_tiers(const std::vector<TierColumns>& tiers, std::size_t lines,
                                             std::int64_t divisor, std::int64_t representations,
                                             const std::function<bool(std::size_t k, const std::string& decimal)>& emit,
                                             int* failed_tier = nullptr);

}  // namespace nimparts::exact
