// The run's parameters and the per-thread accumulator table, shared by the sweep
// and the driver that owns them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nimparts {

// Representations [begin, end).
struct RepRange {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    friend bool operator==(const RepRange&, const RepRange&) = default;
};

// A set of representations: sorted, disjoint, non-empty ranges (rep_ranges.hpp
// holds the operations on them). What a run covers is its set; what a process
// has done of it, its finished set.
using RepSet = std::vector<RepRange>;

// [begin, end) as a set: empty where the range is empty or inverted.
inline RepSet range_set(std::int64_t begin, std::int64_t end) {
    if (begin >= end) return {};
    return {RepRange{begin, end}};
}

// The representations a sweep takes of its set: r whose residue modulo
// 2^low_bits is marked in keep (2^low_bits entries); empty keep: every r. A
// class of representations by the low bits of r below log2(M/32) holds whole
// work items (a group's members and a pair's differ only above those bits).
struct ClassFilter {
    int low_bits = 0;
    std::vector<std::uint8_t> keep;
    bool all() const { return keep.empty(); }
    bool keeps(std::int64_t r) const {
        return keep.empty() || keep[static_cast<std::size_t>(r & ((std::int64_t{1} << low_bits) - 1))] != 0;
    }
    friend bool operator==(const ClassFilter&, const ClassFilter&) = default;
};

// The filter of classes given as [low bits, residue] (r = residue modulo 2^low
// bits), the form files record them in.
inline ClassFilter class_filter(const std::vector<std::pair<int, std::int64_t>>& classes) {
    ClassFilter filter;
    for (const auto& [bits, residue] : classes) filter.low_bits = std::max(filter.low_bits, bits);
    filter.keep.assign(std::size_t{1} << filter.low_bits, 0);
    for (const auto& [bits, residue] : classes) {
        const std::int64_t step = std::int64_t{1} << bits;
        for (std::int64_t r = residue; r < static_cast<std::int64_t>(filter.keep.size()); r += step) {
            filter.keep[static_cast<std::size_t>(r)] = 1;
        }
    }
    return filter;
}

// How many representations of ranges the filter keeps.
inline std::int64_t kept_count(const RepSet& ranges, const ClassFilter& filter) {
    std::int64_t total = 0;
    if (filter.all()) {
        for (const RepRange& range : ranges) total += range.end > range.begin ? range.end - range.begin : 0;
        return total;
    }
    const std::int64_t period = std::int64_t{1} << filter.low_bits;
    std::vector<std::int64_t> before(static_cast<std::size_t>(period) + 1, 0);  // kept residues below i
    for (std::size_t i = 0; i < filter.keep.size(); ++i) before[i + 1] = before[i] + (filter.keep[i] ? 1 : 0);
    const auto below = [&](std::int64_t x) {  // kept r in [0, x)
        return (x / period) * before.back() + before[static_cast<std::size_t>(x % period)];
    };
    for (const RepRange& range : ranges) {
        if (range.end > range.begin) total += below(range.end) - below(range.begin);
    }
    return total;
}

// What one sweep computes: built by the run's plan, copied by each sweep with
// the prime it runs. m is the largest power of two not above n; set is the run's
// representations, within [0, m/2): a clamped range (it may be empty) or a shard.
struct RunParams {
    std::int32_t n = 0;
    std::uint32_t prime = 0;
    std::int32_t m = 1;
    RepSet set;
    // The set is a shard (a block and its translates, so that groups stay
    // whole): a shard always writes undivided sums, even one that covers all.
    bool shard = false;
};

// What one process holds of one prime of a run: the undivided sums of the
// representations it finished. The stream starts each prime from it and hands
// it back, checkpoints save and read a list of them, a resumed run merges the
// processes' (where only which representations are held matters, sums stay empty).
struct PrimeHeld {
    std::int64_t prime_index = 0;     // the prime's place among the run's (its job's)
    RepSet finished;                  // sorted, disjoint, within the run's set
    std::vector<std::uint32_t> sums;  // n/2 + 1 residues modulo the prime; empty: zeros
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
    params.set = range_set(0, params.m / 2);
    return params;
}

// A full run covers every representation and is normalized by the inverse of m/2.
inline bool is_full_run(const RunParams& params) {
    return !params.shard && params.set == range_set(0, representation_count(params));
}

inline std::size_t row_length(const RunParams& params) {
    return params.n < 0 ? 0 : static_cast<std::size_t>(params.n / 2) + 1;
}

inline std::size_t work_buffer_words(const RunParams& params) {
    return static_cast<std::size_t>(params.n) + 8;
}

}  // namespace nimparts
