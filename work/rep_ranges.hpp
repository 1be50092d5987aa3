// Sets of representations as sorted, disjoint, non-empty ranges, and the few
// operations on them that splitting, pairing, checkpoints and combining need.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "work/run_types.hpp"

namespace nimparts {

inline std::int64_t representation_total_of(const RepSet& ranges) {
    std::int64_t total = 0;
    // Ranges are half-open, so [3, 7) counts 4; a reversed range counts 0 instead of lowering the
    // total.
    for (const RepRange& range : ranges) total += std::max<std::int64_t>(0, range.end - range.begin);
    return total;
}

// Any ranges, sorted and merged into a set.
inline RepSet normalized_ranges(RepSet ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const RepRange& x, const RepRange& y) { return x.begin < y.begin; });
    RepSet merged;
    for (const RepRange& range : ranges) {
        if (range.begin >= range.end) continue;
        // Touching ranges are joined too: [0, 4) and [4, 8) become [0, 8). The larger end is kept
        // because a range may lie inside the one before it, as [2, 5) in [0, 10).
        if (!merged.empty() && range.begin <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, range.end);
        } else {
            merged.push_back(range);
        }
    }
    return merged;
}

inline RepSet merge_ranges(RepSet a, const RepSet& b) {
    a.insert(a.end(), b.begin(), b.end());
    return normalized_ranges(std::move(a));
}

inline RepSet intersect_ranges(const RepSet& a, const RepSet& b) {
    RepSet out;
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const std::int64_t lo = std::max(a[i].begin, b[j].begin), hi = std::min(a[i].end, b[j].end);
        if (lo < hi) out.push_back({lo, hi});
        // Both sets must be sorted and disjoint. The range that ends first can meet nothing
        // further, while the other may still overlap the next one.
        if (a[i].end < b[j].end) {
            ++i;
        } else {
            ++j;
        }
    }
    return out;
}

inline RepSet subtract_ranges(const RepSet& a, const RepSet& b) {
    RepSet out;
    for (RepRange range : a) {
        // The cuts must be in ascending order, as range.begin moves up past each. [0, 10) less [2,
        // 4) and [6, 12) yields [0, 2), then [4, 6), and nothing is left.
        for (const RepRange& cut : b) {
            if (cut.end <= range.begin || cut.begin >= range.end) continue;
            if (cut.begin > range.begin) out.push_back({range.begin, cut.begin});
            range.begin = std::max(range.begin, cut.end);
            if (range.begin >= range.end) break;
        }
        if (range.begin < range.end) out.push_back(range);
    }
    return out;
}

inline RepSet shifted_ranges(RepSet ranges, std::int64_t by) {
    for (auto& range : ranges) {
        range.begin += by;
        range.end += by;
    }
    return ranges;
}

// The first `count` representations of a set.
inline RepSet leading_part(const RepSet& set, std::int64_t count) {
    RepSet part;
    for (const RepRange& range : set) {
        if (count <= 0) break;
        const std::int64_t size = std::max<std::int64_t>(0, range.end - range.begin);
        // The last range taken may be split: 6 from [0, 4) and [8, 12) gives [0, 4) and [8, 10). A
        // count beyond the total returns the whole set.
        const std::int64_t take = std::min(size, count);
        if (take > 0) part.push_back({range.begin, range.begin + take});
        count -= take;
    }
    return part;
}

}  // namespace nimparts
