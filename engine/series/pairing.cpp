// What the pair builders of every engine share: the correction H_r of a pair.
#include "engine/series/pairing.hpp"

#include <bit>
#include <algorithm>
#include <vector>

#include "engine/series/rep_signs.hpp"

namespace nimparts {

namespace {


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

PairTables make_pair_tables(const RunParams& params, const Kernels& kernels) {
    PairTables tables;
    tables.kernels = &kernels;
    tables.square = make_ntt_tables(0, std::countr_zero(static_cast<std::uint32_t>(params.m)));
    return tables;
}

void square_of_signs(std::int32_t r, std::int64_t from, std::int64_t count, std::int64_t needed,
                     const NttTables& tables, const Kernels& kernels, std::vector<std::uint32_t>& buffer,
                     std::vector<std::int64_t>& square) {
    needed = std::max<std::int64_t>(0, std::min(needed, 2 * count - 1));
    square.assign(static_cast<std::size_t>(needed), 0);
    if (needed == 0) return;
    const int log_len = std::countr_zero(static_cast<std::uint64_t>(2 * count));
    auto sign = [&](std::int64_t i) { return rep_parity(r, static_cast<std::int32_t>(from + i)) ? -1 : 1; };
    if (needed * needed <= 2 * count * log_len) {
        for (std::int64_t k = 0; k < needed; ++k) {
            std::int64_t sum = 0;
            for (std::int64_t a = std::max<std::int64_t>(0, k - count + 1); a <= std::min(k, count - 1); ++a) {
                sum += sign(a) * sign(k - a);
            }
            square[k] = sum;
        }
        return;
    }
    // The coefficients are far inside the first transform prime.
    const Montgomery& mont = tables.mont;
    buffer.assign(static_cast<std::size_t>(2 * count), 0u);
    for (std::int64_t i = 0; i < count; ++i) buffer[i] = sign(i) < 0 ? mont.modulus - 1 : 1u;
    ntt_forward(buffer.data(), log_len, tables, kernels);
    pointwise_mul(buffer.data(), buffer.data(), buffer.data(), buffer.size(), mont, kernels);
    ntt_inverse(buffer.data(), log_len, tables, kernels);
    // Undo the transform's factor and the product's 2^-32 at once.
    const std::uint32_t undo = mont.product_divisor(static_cast<std::uint32_t>(2 * count));
    for (std::int64_t k = 0; k < needed; ++k) {
        std::int64_t value = mont.mul(buffer[k], undo);
        if (value > static_cast<std::int64_t>(mont.modulus / 2)) value -= mont.modulus;
        square[k] = value;
    }
}

void pair_correction(std::int32_t r, const RunParams& params, const Modulus& modulus, const PairTables& tables,
                     PairScratch& scratch) {
    const std::int64_t m = params.m, half = m / 2;
    auto& h = scratch.h_series;
    h.resize(static_cast<std::size_t>(params.n) + 1);  // words below M are neither read nor written
    const std::int64_t p = modulus.prime;
    // Only the coefficients n = M .. N are used (N = M needs one).
    square_of_signs(r, half, half, params.n - m + 1, tables.square, *tables.kernels, scratch.square, scratch.integers);
    const auto& square = scratch.integers;  // h_r^2 has degree M - 2: nothing above
    for (std::int64_t n = m; n <= params.n; ++n) {
        // H_n from the coefficient x^(n-M) of h_r^2, exactly.
        const std::int64_t at = n - m;
        const std::int64_t coefficient = at < static_cast<std::int64_t>(square.size()) ? square[at] : 0;
        const std::int64_t value = (coefficient + (n % 2 == 0 ? 1 : 0)) / 2;
        h[n] = static_cast<std::uint32_t>(((value % p) + p) % p);
    }
}

}  // namespace nimparts
