// What the pair builders of every engine share: the correction H_r of a pair.
#include "engine/pairing.hpp"

#include <algorithm>
#include <vector>

#include "engine/rep_signs.hpp"

namespace nimparts {

namespace {

int log2_exact(std::int64_t power) { return __builtin_ctzll(static_cast<unsigned long long>(power)); }

}  // namespace

bool pairing_supported(const RunParams& params) {
    // h_r^2 needs transforms of length M, the product A_r H_r of up to 2M.
    return params.m >= 4 && params.m <= (1 << (ntt_max_log - 1));
}

std::uint64_t pair_thread_bytes(const RunParams& params) {
    return (static_cast<std::uint64_t>(params.m) + static_cast<std::uint64_t>(params.n) + 1) * sizeof(std::uint32_t);
}

std::uint64_t pair_shared_bytes(const RunParams& params) {
    return 2 * static_cast<std::uint64_t>(params.m) * sizeof(std::uint32_t);
}

PairTables make_pair_tables(const RunParams& params, VectorPath path) {
    PairTables tables;
    tables.path = path;
    tables.square = make_ntt_tables(0, log2_exact(params.m));
    return tables;
}

void pair_correction(std::int32_t r, const RunParams& params, const PairTables& tables, PairScratch& scratch) {
    const std::int64_t m = params.m, half = m / 2;
    const NttTables& t = tables.square;
    const Montgomery& mont = t.mont;
    const int log_len = log2_exact(m);
    auto& h = scratch.h_series;
    h.resize(static_cast<std::size_t>(params.n) + 1);  // words below M are neither read nor written
    const std::int64_t p = params.prime;
    // H_n from the coefficient x^(n-M) of h_r^2, an integer of magnitude below M/2.
    auto store = [&](std::int64_t n, std::int64_t square) {
        const std::int64_t value = (square + (n % 2 == 0 ? 1 : 0)) / 2;  // H_n, exact
        h[n] = static_cast<std::uint32_t>(((value % p) + p) % p);
    };
    // Only the coefficients n = M .. N are used (N = M needs one): when few are
    // needed, their sums are cheaper than transforms of length M.
    const std::int64_t needed = params.n - m + 1;
    if (needed * needed <= m * log_len) {
        auto sign = [&](std::int64_t a) { return rep_parity(r, static_cast<std::int32_t>(half + a)) ? -1 : 1; };
        for (std::int64_t k = 0; k < needed; ++k) {
            std::int64_t square = 0;
            for (std::int64_t a = std::max<std::int64_t>(0, k - half + 1); a <= std::min(k, half - 1); ++a) {
                square += sign(a) * sign(k - a);
            }
            store(m + k, square);
        }
        return;
    }
    // h_r as residues of the first transform prime, then its square: the
    // coefficients are far inside that prime.
    auto& x = scratch.square;
    x.assign(static_cast<std::size_t>(m), 0u);
    for (std::int64_t j = half; j < m; ++j) {
        x[j - half] = rep_parity(r, static_cast<std::int32_t>(j)) ? mont.modulus - 1 : 1u;
    }
    ntt_forward(x.data(), log_len, t, tables.path);
    pointwise_mul(x.data(), x.data(), x.data(), x.size(), mont, tables.path);
    ntt_inverse(x.data(), log_len, t, tables.path);
    // Undo the transform's factor M and the product's 2^-32 at once.
    const std::uint32_t undo = mont.product_divisor(static_cast<std::uint32_t>(m));
    for (std::int64_t n = m; n <= params.n; ++n) {
        std::int64_t square = mont.mul(x[n - m], undo);
        if (square > static_cast<std::int64_t>(mont.modulus / 2)) square -= mont.modulus;
        store(n, square);
    }
}

}  // namespace nimparts
