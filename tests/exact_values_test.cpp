// The bounds that certify exact values, against partition counts from Euler's
// pentagonal recurrence.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "exact/exact_values.hpp"

namespace nimparts {
namespace {

__extension__ using uint128 = unsigned __int128;

// p(0 .. n) for n up to about 1200, where p(n) still fits in 128 bits.
std::vector<uint128> partition_counts(int n) {
    std::vector<uint128> p(static_cast<std::size_t>(n) + 1, 0);
    p[0] = 1;
    for (int m = 1; m <= n; ++m) {
        uint128 plus = 0, minus = 0;
        for (int k = 1;; ++k) {
            const int first = k * (3 * k - 1) / 2, second = k * (3 * k + 1) / 2;
            if (first > m) break;
            uint128& sum = k % 2 == 1 ? plus : minus;
            sum += p[m - first];
            if (second <= m) sum += p[m - second];
        }
        p[m] = plus - minus;
    }
    return p;
}

std::int64_t bit_length(uint128 x) {
    const auto high = static_cast<std::uint64_t>(x >> 64);
    return high != 0 ? 64 + std::bit_width(high) : std::bit_width(static_cast<std::uint64_t>(x));
}

TEST(ExactBounds, BoundEveryCountAndTheExactOneIsTight) {
    const auto p = partition_counts(1000);
    for (int total = 0; total <= 1000; ++total) {
        const std::int64_t needed = bit_length(p[total]);
        EXPECT_EQ(exact::exact_bound_bits(total), needed) << total;
        EXPECT_GE(exact::bound_bits(total), needed) << total;
    }
    // Below a table's top, each line's bound still holds.
    for (int top : {2, 10, 300, 1000}) {
        const std::int64_t top_bits = exact::exact_bound_bits(top);
        for (int total = 0; total <= top; total += 2) {
            EXPECT_GE(exact::line_bound_bits(total, top_bits), bit_length(p[total])) << total << " below " << top;
        }
    }
}

}  // namespace
}  // namespace nimparts
