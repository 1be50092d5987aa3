// Building a pair of representations as one series.
#include "engine/pairing.hpp"

#include <algorithm>

#include "engine/modular.hpp"
#include "engine/sweep.hpp"

namespace nimparts {

namespace {

int log2_exact(std::int64_t power) { return __builtin_ctzll(static_cast<unsigned long long>(power)); }

}  // namespace

bool pairing_supported(const RunParams& params) {
    // h_r^2 needs transforms of length M, the product A_r H_r of up to 2M.
    return params.m >= 4 && params.m <= (1 << (ntt_max_log - 1));
}

namespace {

// Transform length of the product A_r[0 .. N-M] * H_r[M .. N].
std::uint64_t product_length(const RunParams& params) {
    const std::uint64_t tail = static_cast<std::uint64_t>(std::max(0, params.n - params.m + 1));
    std::uint64_t len = 1;
    while (len < 2 * std::max<std::uint64_t>(tail, 1)) len *= 2;
    return len;
}

}  // namespace

std::uint64_t pair_thread_bytes(const RunParams& params, bool for_passes) {
    std::uint64_t words = static_cast<std::uint64_t>(params.m) + static_cast<std::uint64_t>(params.n) + 1;
    if (for_passes) words += static_cast<std::uint64_t>(params.n) + (ntt_prime_count + 1) * product_length(params);
    return words * sizeof(std::uint32_t);
}

std::uint64_t pair_shared_bytes(const RunParams& params, bool for_passes) {
    std::uint64_t words = 2 * static_cast<std::uint64_t>(params.m);
    if (for_passes) words += 2 * ntt_prime_count * product_length(params);
    return words * sizeof(std::uint32_t);
}

PairTables make_pair_tables(const RunParams& params, VectorPath path, bool for_passes) {
    PairTables tables;
    tables.vector = path != VectorPath::scalar;
    tables.square = make_ntt_tables(0, log2_exact(params.m));
    if (for_passes) {
        const std::size_t longest = static_cast<std::size_t>(std::max(0, params.n - params.m + 1));
        tables.product = make_product_plan(longest, params.prime, tables.vector);
    }
    return tables;
}

void pair_correction(std::int32_t r, const RunParams& params, const PairTables& tables, PairScratch& scratch) {
    const std::int64_t m = params.m, half = m / 2;
    const NttTables& t = tables.square;
    const Montgomery& mont = t.mont;
    // h_r as residues of the first transform prime, then its square: the
    // coefficients are integers of magnitude below M/2, far inside that prime.
    auto& x = scratch.square;
    x.assign(static_cast<std::size_t>(m), 0u);
    for (std::int64_t j = half; j < m; ++j) {
        x[j - half] = rep_parity(r, static_cast<std::int32_t>(j)) ? mont.modulus - 1 : 1u;
    }
    const int log_len = log2_exact(m);
    ntt_forward(x.data(), log_len, t, tables.vector);
    pointwise_mul(x.data(), x.data(), x.data(), x.size(), mont, tables.vector);
    ntt_inverse(x.data(), log_len, t, tables.vector);
    // Undo the transform's factor M and the product's 2^-32 at once.
    const std::uint32_t undo = mont.product_divisor(static_cast<std::uint32_t>(m));

    auto& h = scratch.h_series;
    h.assign(static_cast<std::size_t>(params.n) + 1, 0u);
    const std::int64_t p = params.prime;
    for (std::int64_t n = m; n <= params.n; ++n) {
        std::int64_t square = mont.mul(x[n - m], undo);
        if (square > static_cast<std::int64_t>(mont.modulus / 2)) square -= mont.modulus;
        const std::int64_t value = (square + (n % 2 == 0 ? 1 : 0)) / 2;  // H_n, exact
        h[n] = static_cast<std::uint32_t>(((value % p) + p) % p);
    }
}

void build_pair_series(std::int32_t r, const RunParams& params, VectorPath path, const LaneModulus& modulus,
                       const PairTables& tables, PairScratch& scratch, std::vector<std::uint32_t>& words,
                       const PassPrefix* prefix) {
    const std::uint32_t p = params.prime;
    build_partial_product(r, params, params.m / 2, path, modulus, words, prefix);
    pair_correction(r, params, tables, scratch);
    // (A_r H_r)_n for n >= M: A_r[0 .. N-M] times H_r[M .. N], shifted by M.
    const std::int64_t tail = std::max<std::int64_t>(0, params.n - params.m + 1);
    scratch.product.resize(static_cast<std::size_t>(std::max<std::int64_t>(tail, 1)));
    if (tail > 0) {
        multiply_into(tables.product, words.data(), static_cast<std::size_t>(tail), scratch.h_series.data() + params.m,
                      static_cast<std::size_t>(tail), scratch.product.data(), static_cast<std::size_t>(tail),
                      scratch.product_scratch);
    }
    for (std::int64_t n = 0; n <= params.n; n += 2) {
        std::uint32_t value = words[n];
        if (n >= params.m) value = add_mod(value, scratch.product[n - params.m], p);
        words[n] = add_mod(value, value, p);
    }
}

void build_pair_series_exp(std::int32_t r, const RunParams& params, const ExpRunTables& exp_tables,
                           const PairTables& tables, PairScratch& scratch, ExpThreadState& state,
                           std::vector<std::uint32_t>& words) {
    const std::uint32_t p = params.prime;
    std::vector<std::uint32_t>& w = state.weights;
    fill_weights(r, params, exp_tables.half_divisor_sums, params.m / 2, w);
    pair_correction(r, params, tables, scratch);
    // The weights of exp(L) are n l_n: here n H_n on top of those of A_r.
    for (std::int64_t n = params.m; n <= params.n; ++n) {
        w[n] = add_mod(w[n], static_cast<std::uint32_t>(static_cast<std::uint64_t>(n % p) * scratch.h_series[n] % p), p);
    }
    exp_from_weights(exp_tables.plan, w.data(), words.data(), state.workspace);
    for (std::int64_t n = 0; n <= params.n; n += 2) words[n] = add_mod(words[n], words[n], p);
}

}  // namespace nimparts
