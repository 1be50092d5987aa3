// The block-relaxed exponential.
#include "engine/series/exp_series.hpp"

#include <bit>
#include <algorithm>
#include <stdexcept>

#include "engine/series/exp_base_block.hpp"
#include "engine/arith/modular.hpp"

namespace nimparts {

namespace {

int top_log_for(std::int32_t n) {
    int top = 0;
    while ((std::int64_t{1} << top) < static_cast<std::int64_t>(n) + 1) ++top;
    return top;
}

// Blocks of up to 2^base_log coefficients are finished directly (see
// exp_base_block.cpp for why that is cheap): 64 over three transform primes; 32
// over one, whose levels cost a third as much. Below N = 256 the one-prime base
// is 16: 32 would lengthen the top level's transforms there, and so the
// 2-adicity exp1 asks of PRIME.
int base_log_for(ExpTransforms transforms, std::int32_t n) {
    if (transforms == ExpTransforms::three_primes) return 6;
    return top_log_for(n) >= 9 ? 5 : 4;
}

// A block splits into up to 16 sub-blocks, and into up to 128 where PRIME carries
// no transform of twice the sixteenth: at the top level of long series only, so
// that every prime with PRIME - 1 divisible by an eighth of that length still
// takes one transform per product (more products of shorter transforms there;
// at an eighth still well below the three-prime exponential's cost, at a
// sixteenth not clearly so).
constexpr int split_log = 4;
constexpr int max_split_log = 7;
static_assert(exp_max_log - split_log + 1 <= ntt_max_log, "transforms too long for the primes");

// The recursion's shape: blocks of 2^b split into blocks of 2^sub_log[b], the
// longest transform 2^(sub_log + 1) at most 2^longest_log.
struct Levels {
    int top_log = 0;
    int base_log = 0;
    std::vector<int> sub_log;  // by block log, base_log < b <= top_log
    int longest = 1;           // log of the longest transform
};

Levels levels_for(std::int32_t n, ExpTransforms transforms, int longest_log) {
    Levels levels;
    levels.top_log = top_log_for(n);
    levels.base_log = base_log_for(transforms, n);
    levels.sub_log.assign(static_cast<std::size_t>(std::max(levels.top_log, levels.base_log)) + 1, 0);
    for (int b = levels.base_log + 1; b <= levels.top_log; ++b) {
        const int sub = std::min(std::max(levels.base_log, b - split_log), longest_log - 1);
        levels.sub_log[b] = sub;
        levels.longest = std::max(levels.longest, sub + 1);
    }
    return levels;
}

// The longest transform PRIME carries (three_primes: the fixed transform primes).
int longest_log_for(ExpTransforms transforms, std::uint32_t prime) {
    return transforms == ExpTransforms::one_prime ? ntt_two_adicity(prime) : ntt_max_log;
}

// The block logs the recursion visits: the top, then each level's sub-blocks.
// (Levels, or the plan made from them.)
std::vector<int> visited_levels(const auto& levels) {
    std::vector<int> visited;
    for (int b = levels.top_log; b > levels.base_log; b = levels.sub_log[b]) visited.push_back(b);
    return visited;
}

// Sub-blocks of a block of 2^b that start at or below n: only those are used.
std::uint64_t used_sub_blocks(const auto& levels, int b, std::int32_t n) {
    const int sub = levels.sub_log[b];
    return std::min<std::uint64_t>(std::uint64_t{1} << (b - sub), (static_cast<std::uint64_t>(n) >> sub) + 1);
}

class Solver {
public:
    Solver(const ExpPlan& plan, const std::uint32_t* weights, std::uint32_t* f, ExpWorkspace& ws)
        : plan_(plan), weights_(weights), f_(f), ws_(ws) {}

    void run() {
        if (plan_.kernels->base_blocks->finish) rows_ = make_base_block_rows(weights_, plan_.n, plan_.modulus);
        for (auto& level : ws_.levels) level.used_kernels = 0;
        // f_0 = 1 is the first block's incoming sum.
        std::fill(f_, f_ + plan_.n + 1, 0u);
        f_[0] = 1;
        solve(0, plan_.top_log);
    }

private:
    std::int64_t last() const { return plan_.n; }

    void base_case(std::int64_t start, std::int64_t end) {
        finish_base_block(f_, start, static_cast<int>(end - start), weights_, rows_,
                          BaseInverses{plan_.inverses.data(), plan_.inverse_factors.data()},
                          plan_.modulus, *plan_.kernels);
    }

    // Residues modulo PRIME into a transform's buffer: over PRIME itself they are
    // already reduced.
    void load_residues(std::uint32_t* out, const std::uint32_t* in, std::int64_t count, const NttTables& t) const {
        if (plan_.transform_primes == 1) {
            std::copy(in, in + count, out);
        } else {
            reduce_below(out, in, static_cast<std::size_t>(count), t.mont, *plan_.kernels);
        }
    }

    // Spectrum of weights[(d-1)s .. (d+1)s), scaled for the inverse transform.
    void make_kernel(ExpWorkspace::Level& level, int sub, int d) {
        const std::int64_t s = std::int64_t{1} << sub, len = 2 * s;
        for (int q = 0; q < plan_.transform_primes; ++q) {
            const NttTables& t = plan_.tables[q];
            std::uint32_t* k = level.kernels[q].data() + (d - 1) * len;
            const std::int64_t from = (d - 1) * s;
            const std::int64_t count = std::clamp<std::int64_t>(last() + 1 - from, 0, len);
            load_residues(k, weights_ + from, count, t);
            std::fill(k + count, k + len, 0u);
            if (from == 0) k[0] = 0;
            const std::uint32_t scale = t.mont.product_divisor(static_cast<std::uint32_t>(len));
            pointwise_scale(k, static_cast<std::size_t>(count), scale, t.mont, *plan_.kernels);
            ntt_forward(k, sub + 1, t, *plan_.kernels);
        }
    }

    void solve(std::int64_t start, int log_size) {
        if (start > last()) return;
        if (log_size <= plan_.base_log) {
            base_case(start, std::min<std::int64_t>(start + (std::int64_t{1} << log_size), last() + 1));
            return;
        }
        const int sub = plan_.sub_log[log_size];
        const std::int64_t s = std::int64_t{1} << sub, len = 2 * s;
        const int k = 1 << (log_size - sub);
        int used = static_cast<int>(std::min<std::int64_t>(k, (last() - start) / s + 1));
        // A last sub-block of a few coefficients (N = 2^k ends in one) would cost
        // a kernel, a source and an inverse transform of its own and a product
        // with every earlier source; its coefficients are cheaper as sums over
        // all the known ones.
        const std::int64_t tail_start = start + (used - 1) * s;
        const std::int64_t tail = last() + 1 - tail_start;  // above s: the series goes on past this block
        const std::int64_t transform_cost =
            plan_.transform_primes * len * std::countr_zero(static_cast<std::uint64_t>(len));
        const bool direct_tail = used >= 2 && tail <= s && tail * tail_start <= transform_cost;
        if (direct_tail) --used;
        ExpWorkspace::Level& level = ws_.levels[log_size];
        while (level.used_kernels < used - 1) make_kernel(level, sub, ++level.used_kernels);

        for (int t = 0; t < used; ++t) {
            const std::int64_t block = start + t * s;
            if (t > 0) bring_back(level, t, block, s);
            solve(block, sub);
            if (t + 1 == used) break;
            const std::int64_t count = std::min<std::int64_t>(s, last() + 1 - block);
            for (int q = 0; q < plan_.transform_primes; ++q) {
                const NttTables& tab = plan_.tables[q];
                std::uint32_t* x = level.sources[q].data() + t * len;
                load_residues(x, f_ + block, count, tab);
                std::fill(x + count, x + len, 0u);
                ntt_forward(x, sub + 1, tab, *plan_.kernels);
            }
        }
        if (direct_tail) {
            finish_by_sums(f_, tail_start, last(), weights_, plan_.inverses.data(), plan_.modulus, *plan_.kernels);
        }
    }

    // Adds the contributions of the earlier sub-blocks 0 .. t-1 to sub-block t:
    // source u reaches it through kernel t - u.
    void bring_back(ExpWorkspace::Level& level, int t, std::int64_t block, std::int64_t s) {
        const std::int64_t len = 2 * s;
        const int log_len = std::countr_zero(static_cast<std::uint64_t>(len));
        std::uint32_t* spectra[ntt_prime_count] = {};
        for (int q = 0; q < plan_.transform_primes; ++q) {
            spectra[q] = ws_.sums[q].data();
            pointwise_mul_sum_rows(spectra[q], level.sources[q].data(), level.kernels[q].data(),
                                   static_cast<std::size_t>(len), static_cast<std::size_t>(t), plan_.tables[q].mont,
                                   *plan_.kernels);
            ntt_inverse(spectra[q], log_len, plan_.tables[q], *plan_.kernels);
        }
        const std::int64_t count = std::min<std::int64_t>(s, last() + 1 - block);
        // Over PRIME itself the transform already gives the residues.
        const std::uint32_t* out = spectra[0] + s;
        if (plan_.transform_primes == ntt_prime_count) {
            crt_combine(ws_.contribution.data(), spectra[0] + s, spectra[1] + s, spectra[2] + s,
                        static_cast<std::size_t>(count), plan_.crt, *plan_.kernels);
            out = ws_.contribution.data();
        }
        add_residues(f_ + block, out, static_cast<std::size_t>(count), plan_.modulus, *plan_.kernels);
    }

    const ExpPlan& plan_;
    const std::uint32_t* weights_;
    std::uint32_t* f_;
    ExpWorkspace& ws_;
    BaseBlockRows rows_;
};

}  // namespace

int exp_transform_log(std::int32_t n) {
    return levels_for(n, ExpTransforms::one_prime, ntt_max_log).longest;
}

int exp_shortest_transform_log(std::int32_t n) {
    const int top = top_log_for(n), base = base_log_for(ExpTransforms::one_prime, n);
    return std::min(exp_transform_log(n), std::max(base + 1, top - max_split_log + 1));
}

bool exp1_allows(std::int32_t n, std::uint32_t prime) {
    return n >= 0 && static_cast<std::uint64_t>(n) < prime && top_log_for(n) <= exp_max_log &&
           ntt_two_adicity(prime) >= exp_shortest_transform_log(n);
}

ExpPlan make_exp_plan(std::int32_t n, const Modulus& modulus, const Kernels& kernels, ExpTransforms transforms) {
    const std::uint32_t prime = modulus.prime;
    if (n < 0 || static_cast<std::uint64_t>(n) >= prime) throw std::domain_error("exponential needs PRIME > N");
    if (top_log_for(n) > exp_max_log) throw std::length_error("series too long for the transforms");
    const bool one_prime = transforms == ExpTransforms::one_prime;
    if (one_prime && !exp1_allows(n, prime)) throw std::domain_error("PRIME carries no transform this long");
    const Levels levels = levels_for(n, transforms, longest_log_for(transforms, prime));
    ExpPlan plan;
    plan.modulus = modulus;
    plan.n = n;
    plan.kernels = &kernels;
    plan.top_log = levels.top_log;
    plan.base_log = levels.base_log;
    plan.sub_log = levels.sub_log;
    if (one_prime) {
        plan.transform_primes = 1;
        plan.tables[0] = make_ntt_tables_for(modulus, levels.longest);
    } else {
        plan.tables = make_ntt_table_set(levels.longest);
        plan.crt = make_crt_plan(modulus);
    }
    plan.inverses.assign(static_cast<std::size_t>(n) + 1, 1);
    for (std::int64_t i = 2; i <= n; ++i) {
        plan.inverses[i] = static_cast<std::uint32_t>(
            (prime - static_cast<std::uint64_t>(prime / i) * plan.inverses[prime % i] % prime) % prime);
    }
    plan.inverse_factors = fraction_factors(plan.inverses, modulus);
    return plan;
}

ExpWorkspace::ExpWorkspace(const ExpPlan& plan) {
    levels.resize(plan.top_log + 1);
    std::size_t widest = 1;
    for (int b : visited_levels(plan)) {
        const std::size_t len = std::size_t{2} << plan.sub_log[b];
        const std::size_t k = used_sub_blocks(plan, b, plan.n);
        for (int q = 0; q < plan.transform_primes; ++q) {
            levels[b].kernels[q].assign((k - 1) * len, 0);
            levels[b].sources[q].assign((k - 1) * len, 0);
        }
        widest = std::max(widest, len);
    }
    for (int q = 0; q < plan.transform_primes; ++q) sums[q].assign(widest, 0);
    if (plan.transform_primes == ntt_prime_count) contribution.assign(widest, 0);
}

std::uint64_t exp_workspace_bytes(std::int32_t n, std::uint32_t prime, ExpTransforms transforms) {
    const bool one_prime = transforms == ExpTransforms::one_prime;
    const std::uint64_t primes = one_prime ? 1 : ntt_prime_count;
    const Levels levels = levels_for(n, transforms, longest_log_for(transforms, prime));
    std::uint64_t words = 0, widest = 1;
    for (int b : visited_levels(levels)) {
        const std::uint64_t len = std::uint64_t{2} << levels.sub_log[b];
        words += 2 * primes * (used_sub_blocks(levels, b, n) - 1) * len;
        widest = std::max(widest, len);
    }
    words += (primes + (one_prime ? 0 : 1)) * widest;
    return words * sizeof(std::uint32_t);
}

std::uint64_t exp_plan_bytes(std::int32_t n, std::uint32_t prime, ExpTransforms transforms) {
    const std::uint64_t primes = transforms == ExpTransforms::one_prime ? 1 : ntt_prime_count;
    const Levels levels = levels_for(n, transforms, longest_log_for(transforms, prime));
    const std::uint64_t table = std::uint64_t{1} << levels.longest;
    return (2 * primes * table + 3 * (static_cast<std::uint64_t>(n) + 1)) * sizeof(std::uint32_t);
}

void exp_from_weights(const ExpPlan& plan, const std::uint32_t* weights, std::uint32_t* f,
                      ExpWorkspace& workspace) {
    Solver(plan, weights, f, workspace).run();
}

std::vector<std::uint32_t> exp_series(const std::vector<std::uint32_t>& log_series,
                                      const Modulus& modulus, const Kernels& kernels, ExpTransforms transforms) {
    if (log_series.empty()) return {};
    const std::uint32_t prime = modulus.prime;
    const auto n = static_cast<std::int32_t>(log_series.size() - 1);
    const ExpPlan plan = make_exp_plan(n, modulus, kernels, transforms);
    std::vector<std::uint32_t> weights(log_series.size(), 0);
    for (std::int64_t i = 1; i <= n; ++i) {
        weights[i] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(log_series[i]) * i % prime);
    }
    std::vector<std::uint32_t> f(log_series.size(), 0);
    ExpWorkspace workspace(plan);
    exp_from_weights(plan, weights.data(), f.data(), workspace);
    return f;
}

}  // namespace nimparts
