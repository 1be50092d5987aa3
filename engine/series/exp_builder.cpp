// Weights of one representation and its exponential.
#include "engine/series/exp_builder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>

#include "engine/arith/modular.hpp"
#include "engine/series/grouping.hpp"
#include "engine/series/pairing.hpp"
#include "engine/series/rep_signs.hpp"

namespace nimparts {

ExpRunTables make_exp_run_tables(const RunParams& params, const Modulus& modulus, const Kernels& kernels,
                                 ExpTransforms transforms) {
    ExpRunTables tables;
    tables.plan = make_exp_plan(params.n, modulus, kernels, transforms);
    const std::int64_t half = params.m / 2;
    tables.half_divisor_sums = divisor_sums(params, modulus, [half](std::int64_t j) { return j < half ? j : 0; });
    tables.divisor_sums = tables.half_divisor_sums;
    // Part sizes from M/2 on have at most three multiples up to N < 2M.
    for (std::int64_t j = half; j < params.m; ++j) {
        for (std::int64_t i = j; i <= params.n; i += j) {
            tables.divisor_sums[i] = add_mod(tables.divisor_sums[i], static_cast<std::uint32_t>(j), modulus.prime);
        }
    }
    return tables;
}

ExpThreadState::ExpThreadState(const ExpRunTables& tables)
    : workspace(tables.plan), weights(static_cast<std::size_t>(tables.plan.n) + 1, 0) {}

std::uint64_t exp_thread_bytes(std::int32_t n, std::uint32_t prime, ExpTransforms transforms) {
    return exp_workspace_bytes(n, prime, transforms) + (static_cast<std::uint64_t>(n) + 1) * sizeof(std::uint32_t);
}

std::uint64_t exp_shared_bytes(std::int32_t n, std::uint32_t prime, ExpTransforms transforms) {
    return exp_plan_bytes(n, prime, transforms) + (static_cast<std::uint64_t>(n) + 1) * sizeof(std::uint32_t);
}

void fill_weights(std::int32_t r, const RunParams& params, const Modulus& modulus, const std::vector<std::uint32_t>& sums,
                  std::int32_t limit, std::vector<std::uint32_t>& w) {
    const std::uint32_t p = modulus.prime;
    const std::int64_t n = params.n;
    // First the divisors with sign -1 at odd multiples, as integers: a sum of
    // distinct divisors of i is below i (1 + ln i) < 2^32 for every N the
    // exponential takes. Then w = sigma - 2 * those, modulo PRIME.
    std::uint32_t* raw = w.data();
    std::fill(w.begin(), w.end(), 0u);
    // Part size 1 never has sign -1 (bit 0 is ignored). Below n/32 the loops
    // are long and skipping a part size pays; above, the skip would be a branch
    // taken at random, so every part size runs, adding 0 where its sign is +1.
    const std::int64_t long_loops = std::min<std::int64_t>(limit, n / 32 + 1);
    for (std::int64_t j = 2; j < long_loops; ++j) {
        if (!rep_parity(r, static_cast<std::int32_t>(j))) continue;
        const auto value = static_cast<std::uint32_t>(j);  // j < M <= N < PRIME
        for (std::int64_t i = j; i <= n; i += 2 * j) raw[i] += value;
    }
    // From n/3 on a part size's only odd multiple is itself: those add in runs
    // of 64 that vectorize, the sign from the bits above the low six and a
    // table of the low six.
    const std::int64_t alone = std::max<std::int64_t>(long_loops, n / 3 + 1);
    for (std::int64_t j = std::max<std::int64_t>(long_loops, 2); j < std::min<std::int64_t>(limit, alone); ++j) {
        const auto sign = static_cast<std::uint32_t>(rep_parity(r, static_cast<std::int32_t>(j)));
        const auto value = static_cast<std::uint32_t>(j) & (0u - sign);
        for (std::int64_t i = j; i <= n; i += 2 * j) raw[i] += value;
    }
    std::uint32_t low_signs[64];
    for (int x = 0; x < 64; ++x) low_signs[x] = 0u - static_cast<std::uint32_t>(rep_parity(r, x));
    for (std::int64_t run = alone & ~std::int64_t{63}; run < limit; run += 64) {
        const auto high_sign = 0u - static_cast<std::uint32_t>(rep_parity(r, static_cast<std::int32_t>(run)));
        const std::int64_t from = std::max(run, alone), to = std::min<std::int64_t>(run + 64, limit);
        for (std::int64_t j = from; j < to; ++j) raw[j] += static_cast<std::uint32_t>(j) & (low_signs[j - run] ^ high_sign);
    }
    const std::uint32_t* __restrict divisor_sums = sums.data();
    std::uint32_t* __restrict out = raw;
    const auto bound = static_cast<std::uint64_t>(n) * (1 + std::bit_width(static_cast<std::uint64_t>(n)));
    if (bound < p) {
        for (std::int64_t i = 0; i <= n; ++i) out[i] = sub_mod(divisor_sums[i], add_mod(out[i], out[i], p), p);
    } else {
        for (std::int64_t i = 0; i <= n; ++i) {
            const auto reduced = out[i] % p;
            out[i] = sub_mod(divisor_sums[i], add_mod(reduced, reduced, p), p);
        }
    }
}

void build_rep_series_exp(std::int32_t r, const RunParams& params, const ExpRunTables& tables,
                          ExpThreadState& state, std::vector<std::uint32_t>& words) {
    fill_weights(r, params, tables.plan.modulus, tables.divisor_sums, params.m, state.weights);
    exp_from_weights(tables.plan, state.weights.data(), words.data(), state.workspace);
}

bool exp_engine_supports(const RunParams& params) {
    return static_cast<std::uint64_t>(params.n) < params.prime &&
           static_cast<std::int64_t>(params.n) + 1 <= (std::int64_t{1} << exp_max_log);
}

double exp_cost(const RunParams& params, const Kernels& kernels) {
    const double length = static_cast<double>(params.n) + 1;
    return kernels.exp_unit_ns * length * std::log2(length);
}

namespace {

struct ExpShared {
    RunParams params;
    ExpRunTables tables;
    std::optional<PairTables> pairs;
    // Groups of 4, 8 and 16 (by group_index), with their divisor sums
    // (group_divisor_sums).
    std::optional<GroupTables> groups[3];
    std::vector<std::uint32_t> group_sums[3];
};

struct ExpThread {
    ExpThreadState state;
    PairScratch correction;
    GroupScratch group;
    explicit ExpThread(const ExpRunTables& tables) : state(tables) {}
};

int group_index(int size) { return size == 16 ? 2 : size == 8 ? 1 : 0; }

// The pair is 2 exp(log A_r + H_r): the weights of A_r (part sizes below M/2)
// plus n H_n, one exponential.
void build_pair(std::int32_t r, const ExpShared& shared, ExpThread& thread, std::vector<std::uint32_t>& words) {
    const RunParams& params = shared.params;
    const std::uint32_t p = shared.tables.plan.modulus.prime;
    std::vector<std::uint32_t>& w = thread.state.weights;
    fill_weights(r, params, shared.tables.plan.modulus, shared.tables.half_divisor_sums, params.m / 2, w);
    pair_correction(r, params, shared.tables.plan.modulus, *shared.pairs, thread.correction);
    for (std::int64_t n = params.m; n <= params.n; ++n) {
        w[n] = add_mod(w[n], static_cast<std::uint32_t>(static_cast<std::uint64_t>(n % p) * thread.correction.h_series[n] % p), p);
    }
    exp_from_weights(shared.tables.plan, w.data(), words.data(), thread.state.workspace);
    for (std::int64_t n = 0; n <= params.n; n += 2) words[n] = add_mod(words[n], words[n], p);
}

// The group is g exp(log P_r + sum_h Gamma_h + T): the weights of the part
// sizes below M/g with the classes' even-order divisors, plus n T_n.
void build_group(int size, std::int32_t r, const ExpShared& shared, ExpThread& thread,
                 std::vector<std::uint32_t>& words) {
    const RunParams& params = shared.params;
    const std::uint32_t p = shared.tables.plan.modulus.prime;
    const int index = group_index(size);
    std::vector<std::uint32_t>& w = thread.state.weights;
    fill_weights(r, params, shared.tables.plan.modulus, shared.group_sums[index], params.m / size, w);
    add_group_weights(r, params, *shared.groups[index], thread.group, w.data());
    exp_from_weights(shared.tables.plan, w.data(), words.data(), thread.state.workspace);
    // Times size (a power of two) by doublings, all of them in one pass.
    for (std::int64_t n = 0; n <= params.n; n += 2) {
        std::uint32_t value = words[n];
        for (int twice = size; twice > 1; twice /= 2) value = add_mod(value, value, p);
        words[n] = value;
    }
}

template <ExpTransforms transforms>
SeriesRun prepare(const RunParams& params, const Modulus& modulus, const Kernels& kernels, int group) {
    auto shared = std::make_shared<ExpShared>();
    shared->params = params;
    shared->tables = make_exp_run_tables(params, modulus, kernels, transforms);
    if (group >= 2 && pairing_supported(params)) shared->pairs = make_pair_tables(params, kernels);
    // A range may cut a run's groups into smaller ones: every size up to the
    // largest.
    for (int size : {4, 8, 16}) {
        if (group < size || !grouping_supported(params, size)) continue;
        const int index = group_index(size);
        shared->groups[index] = make_group_tables(params, modulus, kernels, size);
        shared->group_sums[index] = group_divisor_sums(params, modulus, size);
    }
    SeriesRun run;
    run.make_thread = [shared] {
        auto thread = std::make_shared<ExpThread>(shared->tables);
        SeriesThread builders;
        builders.single = [shared, thread](std::int32_t r, std::vector<std::uint32_t>& words) {
            build_rep_series_exp(r, shared->params, shared->tables, thread->state, words);
        };
        builders.pair = [shared, thread](std::int32_t r, std::vector<std::uint32_t>& words) {
            build_pair(r, *shared, *thread, words);
        };
        builders.group = [shared, thread](int size, std::int32_t r, std::vector<std::uint32_t>& words) {
            build_group(size, r, *shared, *thread, words);
        };
        return builders;
    };
    return run;
}

std::optional<std::string> refusal(const RunParams& params) {
    if (exp_engine_supports(params)) return std::nullopt;
    if (static_cast<std::uint64_t>(params.n) >= params.prime) {
        return "needs PRIME > N, got PRIME " + std::to_string(params.prime) + " and N " + std::to_string(params.n);
    }
    return "handles N up to " + std::to_string((std::int64_t{1} << exp_max_log) - 1) + ", got N " +
           std::to_string(params.n);
}

template <ExpTransforms transforms>
std::uint64_t thread_bytes(const RunParams& params, int group) {
    return exp_thread_bytes(params.n, params.prime, transforms) + (group >= 2 && pairing_supported(params) ? pair_thread_bytes(params) : 0) +
           (group >= 4 ? group_thread_bytes(params) : 0);  // one scratch for both sizes
}

template <ExpTransforms transforms>
std::uint64_t shared_bytes(const RunParams& params, int group) {
    return exp_shared_bytes(params.n, params.prime, transforms) + (group >= 2 && pairing_supported(params) ? pair_shared_bytes(params) : 0) +
           (group >= 4 ? group_shared_bytes(params) : 0) + (group >= 8 ? group_shared_bytes(params) : 0) +
           (group >= 16 ? group_shared_bytes(params) : 0);
}

std::optional<std::string> one_prime_refusal(const RunParams& params) {
    if (auto why = refusal(params)) return why;
    if (exp1_allows(params.n, params.prime)) return std::nullopt;
    return "needs PRIME - 1 divisible by 2^" + std::to_string(exp_shortest_transform_log(params.n)) + " for N " +
           std::to_string(params.n) + ", got PRIME " + std::to_string(params.prime);
}

// One transform per product instead of three and no reconstruction: measured
// about 2.5 to 3 times the speed of the three-prime exponential (bench/).
double one_prime_cost(const RunParams& params, const Kernels& kernels) { return exp_cost(params, kernels) / 2.5; }

// Per representation: the item's exponential shared by its representations, and
// for a group its top series (group_top_cost).
template <double (*series_cost)(const RunParams&, const Kernels&)>
double item_cost(const RunParams& params, const Kernels& kernels, int group) {
    const double series = series_cost(params, kernels);
    if (group < 4) return series / group;
    return (series + group_top_cost(params, kernels, group)) / group;
}

}  // namespace

namespace {

// The two engines differ in their transforms, their refusal and their cost.
template <ExpTransforms transforms>
SeriesEngineEntry exp_entry(SeriesEngine id, const char* name, const char* summary,
                            std::optional<std::string> (*refuses)(const RunParams&),
                            double (*cost)(const RunParams&, const Kernels&, int)) {
    return SeriesEngineEntry{id, name, summary, refuses, 16, cost, thread_bytes<transforms>, shared_bytes<transforms>,
                             prepare<transforms>};
}

}  // namespace

SeriesEngineEntry exp_engine() {
    return exp_entry<ExpTransforms::three_primes>(SeriesEngine::exp, "exp",
                                                  "a power-series exponential, N log N (PRIME > N only)", refusal,
                                                  item_cost<exp_cost>);
}

SeriesEngineEntry exp1_engine() {
    return exp_entry<ExpTransforms::one_prime>(SeriesEngine::exp1, "exp1",
                                               "the exponential with transforms over PRIME itself (PRIME > N,\n"
                                               "    and PRIME - 1 divisible by 2^k for its transforms)",
                                               one_prime_refusal, item_cost<one_prime_cost>);
}

}  // namespace nimparts
