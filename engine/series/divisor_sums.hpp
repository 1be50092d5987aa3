// The divisor sums every engine through the logarithm shares: the exponential's
// weights and a group's top series both start from them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/arith/modulus.hpp"
#include "work/run_types.hpp"

namespace nimparts {

// sums[n] = the sum of step(j) over the divisors j of n below M for which step(j)
// is not 0, step(j) being the spacing of the multiples of j that count (j: all,
// 2j: the even ones), modulo PRIME, for n = 0 .. N. Made on every thread, in
// blocks of n: an exact table makes it again for each prime.
template <class Step>
std::vector<std::uint32_t> divisor_sums(const RunParams& params, const Modulus& modulus, Step step) {
    const std::int64_t n = params.n, m = params.m;
    const std::uint32_t prime = modulus.prime;
    std::vector<std::uint32_t> sums(static_cast<std::size_t>(n) + 1, 0);
    const std::int64_t block = 1 << 16;
#pragma omp parallel for schedule(dynamic) if (n > 4 * block)
    for (std::int64_t from = 0; from <= n; from += block) {
        const std::int64_t to = std::min(n, from + block - 1);
        for (std::int64_t j = 1; j < m; ++j) {
            const std::int64_t spacing = step(j);
            if (spacing == 0) continue;
            const auto value = static_cast<std::uint32_t>(j);
            for (std::int64_t i = std::max(spacing, (from + spacing - 1) / spacing * spacing); i <= to; i += spacing) {
                sums[i] = sums[i] + value >= prime ? sums[i] + value - prime : sums[i] + value;
            }
        }
    }
    return sums;
}

}  // namespace nimparts
