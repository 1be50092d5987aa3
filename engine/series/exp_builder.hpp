// F_r through the exponential: log F_r = sum_n (c_r(n) / n) x^n with
// c_r(n) = sum over divisors j < M of n of j * s_r(j)^(n/j), so the weights of
// the exponential's recurrence are the c_r(n) themselves. They split into a part
// shared by every r, sigma(n) = sum of the divisors j < M of n, minus twice the
// divisors j with s_r(j) = -1 and n/j odd, which one sieve per r collects.
// Needs PRIME > N; the words are the same as the passes leave.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/series/divisor_sums.hpp"
#include "engine/series/exp_series.hpp"
#include "work/run_types.hpp"
#include "engine/series/series_builder.hpp"

namespace nimparts {

struct ExpRunTables {
    ExpPlan plan;
    std::vector<std::uint32_t> divisor_sums;       // sigma(n) mod PRIME over divisors j < M
    std::vector<std::uint32_t> half_divisor_sums;  // the same over j < M/2 (for pairs)
};

ExpRunTables make_exp_run_tables(const RunParams& params, const Modulus& modulus, const Kernels& kernels,
                                 ExpTransforms transforms = ExpTransforms::three_primes);

struct ExpThreadState {
    ExpWorkspace workspace;
    std::vector<std::uint32_t> weights;
    explicit ExpThreadState(const ExpRunTables& tables);
};

// Bytes one thread needs beyond its word buffer, and the bytes all threads share.
std::uint64_t exp_thread_bytes(std::int32_t n, std::uint32_t prime,
                               ExpTransforms transforms = ExpTransforms::three_primes);
std::uint64_t exp_shared_bytes(std::int32_t n, std::uint32_t prime,
                               ExpTransforms transforms = ExpTransforms::three_primes);

// weights[n] = c(n) over the part sizes j < limit: the divisor sums below limit
// (sums) less twice the divisors j with s_r(j) = -1 and n/j odd.
void fill_weights(std::int32_t r, const RunParams& params, const Modulus& modulus, const std::vector<std::uint32_t>& sums,
                  std::int32_t limit, std::vector<std::uint32_t>& weights);

// Fills words[0 .. n] with F_r (words[n+1 ..] untouched).
void build_rep_series_exp(std::int32_t r, const RunParams& params, const ExpRunTables& tables,
                          ExpThreadState& state, std::vector<std::uint32_t>& words);

// The exponential divides by 1 .. N, so PRIME must exceed N; and the transforms
// bound the length.
bool exp_engine_supports(const RunParams& params);
// Estimated nanoseconds per representation: about N log N transform work.
double exp_cost(const RunParams& params, const Kernels& kernels);

// The exponential over three transform primes (any PRIME > N), and over PRIME
// itself where PRIME - 1 carries the transforms ("exp1": one transform per
// product, nothing to reconstruct).
SeriesEngineEntry exp_engine();
SeriesEngineEntry exp1_engine();

}  // namespace nimparts
