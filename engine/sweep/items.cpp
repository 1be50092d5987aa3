// The work items of a set and a prime's items through its filter. Groups keep
// their members r + b M/(2g) in one item (the engines build them together); the
// larger items are taken first so that what is left at the end is small.
#include "engine/sweep/items.hpp"

#include <algorithm>

#include "engine/series/grouping.hpp"
#include "engine/series/pairing.hpp"
#include "work/rep_ranges.hpp"

namespace nimparts {

// Each offset counts the representations in the ranges before it: ranges [2, 5) and [10, 12) give
// offsets 0 and 3 and a total of 5.
RangeIndex::RangeIndex(const RepSet& list) : ranges(list) {
    for (const RepRange& range : ranges) {
        offsets.push_back(total);
        total += range.end - range.begin;
    }
}

std::int32_t RangeIndex::at(std::int64_t i) const {
    // The last offset not above i belongs to the range holding position i. With offsets 0 and 3, i
    // = 3 lands in the second range at distance 0. Where an empty range shares its offset with the
    // next one, the later range is taken. Needs 0 <= i < total.
    const auto it = std::upper_bound(offsets.begin(), offsets.end(), i) - 1;
    return static_cast<std::int32_t>(ranges[static_cast<std::size_t>(it - offsets.begin())].begin + (i - *it));
}

namespace {

// The r in [0, step) of a set whose translates r + i step, i < copies, are all in
// it.
RepSet whole_translates(const RepSet& set, std::int64_t step, int copies) {
    RepSet common = intersect_ranges(set, {{0, step}});
    for (int i = 1; i < copies; ++i) {
        // Block i is moved back onto [0, step), so an r survives only if every copy is present.
        // For the set [0, 10) with step 8 and two copies, [8, 10) becomes [0, 2), which leaves the
        // pairs {0, 8} and {1, 9}.
        common = intersect_ranges(common, shifted_ranges(intersect_ranges(set, {{i * step, (i + 1) * step}}), -i * step));
    }
    return common;
}

// Touching blocks stay separate ranges here, so callers normalize the result.
RepSet with_translates(const RepSet& base, std::int64_t step, int copies) {
    RepSet all;
    for (int i = 0; i < copies; ++i) {
        const auto moved = shifted_ranges(base, i * step);
        all.insert(all.end(), moved.begin(), moved.end());
    }
    return all;
}

}  // namespace

std::int64_t WorkItems::count() const {
    std::int64_t total = 0;
    for (const Level& level : levels) total += representation_total_of(level.starts);
    return total;
}

const RepSet& WorkItems::starts_of(int size) const {
    static const RepSet none;
    for (const Level& level : levels) {
        if (level.size == size) return level.starts;
    }
    return none;
}

WorkItems split_into_items(const RunParams& params, const RepSet& set, int group) {
    WorkItems items;
    RepSet rest = normalized_ranges(set);
    for (int size : {16, 8, 4, 2}) {
        const bool supported = size == 2 ? pairing_supported(params) : grouping_supported(params, size);
        if (group < size || !supported) continue;
        WorkItems::Level level{size, params.m / (2 * size), {}};
        level.starts = whole_translates(rest, level.step, size);
        // Members of the larger items must leave the set before the next size is tried, or a
        // representation would be swept twice.
        rest = subtract_ranges(rest, normalized_ranges(with_translates(level.starts, level.step, size)));
        items.levels.push_back(std::move(level));
    }
    // The singles level is present even when nothing is left for it. Its step of 0 is harmless, as
    // its items have one member.
    items.levels.push_back({1, 0, rest});
    return items;
}

RepSet representations_of_leading_items(const WorkItems& items, std::int64_t count) {
    RepSet reps;
    for (const WorkItems::Level& level : items.levels) {
        // Once count is used up, the later levels take nothing. With 2 pairs and 6 singles, a
        // count of 5 takes both pairs and 3 singles.
        const std::int64_t taken = std::min(count, representation_total_of(level.starts));
        const auto moved = with_translates(leading_part(level.starts, taken), level.step, level.size);
        reps.insert(reps.end(), moved.begin(), moved.end());
        count -= taken;
    }
    return normalized_ranges(reps);
}

RepSet representations_of_items(const WorkItems& items, std::vector<std::int64_t> indices) {
    // Ascending order lets one cursor serve all levels, since item indices run on from one level
    // to the next.
    std::sort(indices.begin(), indices.end());
    RepSet reps;
    std::size_t at = 0;
    std::int64_t before = 0;  // items of the levels already passed
    for (const WorkItems::Level& level : items.levels) {
        const RangeIndex index(level.starts);
        for (; at < indices.size() && indices[at] < before + index.total; ++at) {
            const std::int64_t r = index.at(indices[at] - before);
            for (int b = 0; b < level.size; ++b) reps.push_back({r + b * level.step, r + b * level.step + 1});
        }
        before += index.total;
    }
    return normalized_ranges(reps);
}

RepSet shard_set(std::int32_t m, std::int64_t k, std::int64_t s, int group) {
    const std::int64_t step = m / (2 * group);
    // Neighbouring shards compute their common bound by the same formula, so they neither overlap
    // nor leave a gap: a step of 8 in 3 shards gives [0, 2), [2, 5) and [5, 8).
    const std::int64_t a = (k - 1) * step / s, b = k * step / s;
    return normalized_ranges(with_translates({{a, b}}, step, group));
}

PrimeItems::PrimeItems(const RunParams& params, const RepSet& set, int group, const ClassFilter& classes)
    : items(split_into_items(params, set, group)) {
    for (const WorkItems::Level& level : items.levels) {
        levels.emplace_back(level.starts);
        sizes.push_back(level.size);
        all += levels.back().total;
    }
    // Leaving kept empty makes swept and set indices the same, so at() needs no table.
    if (classes.all()) {
        total = all;
        for (std::size_t level = 0; level < levels.size(); ++level) {
            if (levels[level].total > 0) largest = std::max(largest, sizes[level]);
        }
        return;
    }
    for (std::int64_t u = 0; u < all; ++u) {
        const auto [size, r] = of_set(u);
        // The filter is asked about the item's first representation only, and its answer decides
        // for the whole item.
        if (!classes.keeps(r)) continue;
        kept.push_back(u);
        largest = std::max(largest, size);
    }
    total = static_cast<std::int64_t>(kept.size());
}

std::pair<int, std::int32_t> PrimeItems::of_set(std::int64_t u) const {
    // Needs 0 <= u < all, because the walk through the levels has no other bound.
    std::size_t level = 0;
    while (u >= levels[level].total) u -= levels[level++].total;
    return {sizes[level], levels[level].at(u)};
}

std::vector<std::int64_t> PrimeItems::finished_items(std::vector<std::int64_t> swept) const {
    // An empty kept is not enough to skip the mapping, since a filter that keeps nothing leaves it
    // empty too; the totals tell the two apart.
    if (kept.empty() && total == all) return swept;
    std::vector<std::int64_t> items_of_set;
    for (const std::int64_t i : swept) {
        const auto at = static_cast<std::size_t>(i);
        // With 10 items and kept = {2, 5, 6}, swept items 0, 1 and 2 stand for 0 to 2, 3 to 5 and
        // 6 to 9, so a full sweep accounts for the whole set.
        const std::int64_t from = at == 0 ? 0 : kept[at - 1] + 1;
        const std::int64_t to = at + 1 == kept.size() ? all : kept[at] + 1;
        for (std::int64_t u = from; u < to; ++u) items_of_set.push_back(u);
    }
    return items_of_set;
}

}  // namespace nimparts
