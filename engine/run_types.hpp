// The run's parameters and the per-thread accumulator table, shared by the sweep
// and the driver that owns them.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace nimparts {

// Representations [begin, end).
struct RepRange {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    friend bool operator==(const RepRange&, const RepRange&) = default;
};

// What one sweep computes: built by the run's plan, copied by each sweep with
// the prime it runs. m is the largest power of two not above n; [rstart, rend)
// is the representation range, already clamped to [0, m/2) (it may be empty or
// inverted).
struct RunParams {
    std::int32_t n = 0;
    std::uint32_t prime = 0;
    std::int32_t m = 1;
    std::int32_t rstart = 0;
    std::int32_t rend = 0;
    // A shard's representations (a block and its translates, so that groups stay
    // whole) instead of [rstart, rend); empty for a plain run. A shard always
    // writes undivided sums.
    std::vector<RepRange> shard;
};

// One row per possible thread number, each n/2 + 1 residues. Rows are separate
// allocations so that no two threads ever write into the same one.
using ThreadSums = std::vector<std::vector<std::uint32_t>>;

// Each column of the rows summed in 64 bits (T rows of residues below 2^31 cannot
// overflow), not yet reduced.
inline std::vector<std::uint64_t> column_sums(const ThreadSums& sums) {
    std::vector<std::uint64_t> columns(sums.empty() ? 0 : sums.front().size(), 0);
    for (const auto& row : sums) {
        for (std::size_t k = 0; k < columns.size(); ++k) columns[k] += row[k];
    }
    return columns;
}

inline std::int32_t largest_power_of_two_not_above(std::int32_t n) {
    return n < 1 ? 1 : static_cast<std::int32_t>(std::bit_floor(static_cast<std::uint32_t>(n)));
}

inline std::int32_t representation_count(const RunParams& params) { return params.m / 2; }

// The parameters of a full run for n and prime.
inline RunParams full_run_params(std::int32_t n, std::uint32_t prime) {
    RunParams params;
    params.n = n;
    params.prime = prime;
    params.m = largest_power_of_two_not_above(n);
    params.rstart = 0;
    params.rend = params.m / 2;
    return params;
}

// A full run covers every representation and is normalized by the inverse of m/2.
inline bool is_full_run(const RunParams& params) {
    return params.shard.empty() && params.rstart == 0 && params.rend == representation_count(params);
}

// The run's representations as sorted disjoint ranges (none for an empty range).
inline std::vector<RepRange> run_set(const RunParams& params) {
    if (!params.shard.empty()) return params.shard;
    if (params.rstart >= params.rend) return {};
    return {RepRange{params.rstart, params.rend}};
}

inline std::size_t row_length(const RunParams& params) {
    return params.n < 0 ? 0 : static_cast<std::size_t>(params.n / 2) + 1;
}

inline std::size_t work_buffer_words(const RunParams& params) {
    return static_cast<std::size_t>(params.n) + 8;
}

}  // namespace nimparts
