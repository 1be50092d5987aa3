// Weights of one representation and its exponential.
#include "engine/exp_builder.hpp"

#include <algorithm>

#include "engine/modular.hpp"
#include "engine/sweep.hpp"

namespace nimparts {

// Sieves by divisor: each j below m is added to its multiples, so entry n becomes the sum of n's
// divisors below m, modulo the prime. With m = 8, entry 6 gets 1 + 2 + 3 + 6 = 12, while the half
// table keeps 1 + 2 + 3 = 6.
ExpRunTables make_exp_run_tables(const RunParams& params, VectorPath path) {
    ExpRunTables tables;
    tables.plan = make_exp_plan(params.n, params.prime, path);
    tables.divisor_sums.assign(static_cast<std::size_t>(params.n) + 1, 0);
    for (std::int64_t j = 1; j < params.m; ++j) {
        // Copied before j itself is added, so the half table excludes m/2.
        if (j == params.m / 2) tables.half_divisor_sums = tables.divisor_sums;
        for (std::int64_t i = j; i <= params.n; i += j) {
            tables.divisor_sums[i] = add_mod(tables.divisor_sums[i], static_cast<std::uint32_t>(j), params.prime);
        }
    }
    // Reached only when the loop never ran (m at most 1); both tables are then all zero.
    if (tables.half_divisor_sums.empty()) tables.half_divisor_sums = tables.divisor_sums;
    return tables;
}

// fill_weights writes indices 0 to n without resizing, hence n + 1 words.
ExpThreadState::ExpThreadState(const ExpRunTables& tables)
    : workspace(tables.plan), weights(static_cast<std::size_t>(tables.plan.n) + 1, 0) {}

std::uint64_t exp_thread_bytes(std::int32_t n) {
    return exp_workspace_bytes(n) + (static_cast<std::uint64_t>(n) + 1) * sizeof(std::uint32_t);
}

std::uint64_t exp_shared_bytes(std::int32_t n) {
    return exp_plan_bytes(n) + (static_cast<std::uint64_t>(n) + 1) * sizeof(std::uint32_t);
}

// The sums must cover the same divisors, those below limit. A divisor j of sign -1 contributes j
// times (-1)^(i/j): for j = 2, i = 6 gets -2 but i = 4 gets +2.
void fill_weights(std::int32_t r, const RunParams& params, const std::vector<std::uint32_t>& sums,
                  std::int32_t limit, std::vector<std::uint32_t>& w) {
    const std::uint32_t p = params.prime;
    // First the divisors with sign -1 at odd multiples, then w = sigma - 2 * those.
    std::fill(w.begin(), w.end(), 0u);
    for (std::int64_t j = 1; j < limit; ++j) {
        if (!rep_parity(r, static_cast<std::int32_t>(j))) continue;
        const auto residue = static_cast<std::uint32_t>(j);  // j < M <= N < PRIME
        // Stepping by 2j from j visits only the odd multiples.
        for (std::int64_t i = j; i <= params.n; i += 2 * j) w[i] = add_mod(w[i], residue, p);
    }
    for (std::int64_t i = 0; i <= params.n; ++i) w[i] = sub_mod(sums[i], add_mod(w[i], w[i], p), p);
}

void build_rep_series_exp(std::int32_t r, const RunParams& params, const ExpRunTables& tables,
                          ExpThreadState& state, std::vector<std::uint32_t>& words) {
    // The full divisor sums pair with limit m.
    fill_weights(r, params, tables.divisor_sums, params.m, state.weights);
    exp_from_weights(tables.plan, state.weights.data(), words.data(), state.workspace);
}

}  // namespace nimparts
