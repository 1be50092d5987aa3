// The work items of a set of representations: groups of sixteen, eight and four,
// pairs and single representations, largest first, which the stream's threads
// claim one at a time; and a prime's items as the stream claims them, through
// a filter of classes of representations.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "work/run_types.hpp"

namespace nimparts {

// The items of a set, largest first: for each item size g (16, 8, 4, 2, then 1) the
// r whose item r + b M/(2g), b < g, is in the set and not in a larger item.
struct WorkItems {
    struct Level {
        int size = 1;
        std::int64_t step = 0;  // M/(2 size); 0 for single representations
        RepSet starts;
    };
    std::vector<Level> levels;
    std::int64_t count() const;  // items
    const RepSet& starts_of(int size) const;  // empty if no such level
};
// Items of at most `group` representations (1, 2, 4, 8 or 16; lowered to what M allows).
WorkItems split_into_items(const RunParams& params, const RepSet& set, int group);
// The representations of the first `count` items (the larger items first).
RepSet representations_of_leading_items(const WorkItems& items, std::int64_t count);
// The representations of the given items (indices into the items' order).
RepSet representations_of_items(const WorkItems& items, std::vector<std::int64_t> indices);
// Shard k of s (1 <= k <= s <= M/(2 group)) in the layout of items of `group`
// (2, 4, 8 or 16) representations: the k-th of s near-equal blocks [a, b) of
// [0, M/(2 group)) with its translates by multiples of M/(2 group).
RepSet shard_set(std::int32_t m, std::int64_t k, std::int64_t s, int group);

// Position i of a list of ranges, through their starting offsets.
struct RangeIndex {
    RepSet ranges;
    std::vector<std::int64_t> offsets;
    std::int64_t total = 0;
    explicit RangeIndex(const RepSet& list);
    std::int32_t at(std::int64_t i) const;
};

// A prime's items in the order they are claimed, and where each is: the items
// of its set the filter keeps, in the order of all of them.
struct PrimeItems {
    WorkItems items;
    std::vector<RangeIndex> levels;
    std::vector<int> sizes;
    std::int64_t all = 0;    // items of the set
    std::int64_t total = 0;  // items swept
    int largest = 0;         // the largest swept item's size; 0: no items
    // Swept item i is item kept[i] of the set; empty: every item is swept.
    std::vector<std::int64_t> kept;

    // The items of at most `group` representations (as supported_group allows).
    PrimeItems(const RunParams& params, const RepSet& set, int group, const ClassFilter& classes);
    // Item u of the set: its size and r.
    std::pair<int, std::int32_t> of_set(std::int64_t u) const;
    // Swept item i: its size and r.
    std::pair<int, std::int32_t> at(std::int64_t i) const {
        return of_set(kept.empty() ? i : kept[static_cast<std::size_t>(i)]);
    }
    // The items of the set that swept items `swept` stand for: each itself,
    // and the passed-over ones before it (after it too, for the last).
    std::vector<std::int64_t> finished_items(std::vector<std::int64_t> swept) const;
};

}  // namespace nimparts
