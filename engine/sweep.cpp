// The parallel representation sweep. Threads claim work items (a representation,
// a pair or a group) one at a time from a shared counter: the items cost about the same,
// but the threads do not run at the same speed on a shared machine, and a fixed
// share would leave the run waiting for the slowest. Threads write only their own
// buffer, row and progress counter; the rows hold exactly the items claimed so far
// whenever all threads stop between rounds.
#include "engine/sweep.hpp"

#include <omp.h>

#include <algorithm>
#include <mutex>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "engine/modular.hpp"
#include "engine/grouping.hpp"
#include "engine/pairing.hpp"
#include "engine/rep_ranges.hpp"

namespace nimparts {

void add_even_coefficients(const std::vector<std::uint32_t>& words,
                           std::vector<std::uint32_t>& row, std::int32_t n, std::uint32_t prime) {
    const std::int32_t half = n / 2;
    for (std::int32_t k = 0; k <= half; ++k) {
        row[k] = add_mod(row[k], words[2 * static_cast<std::size_t>(k)], prime);
    }
}

namespace {

// Per-thread progress counters, each on its own cache line.
struct alignas(64) DoneCounter {
    std::atomic<std::int64_t> value{0};
};

// Position i of a list of ranges, through their starting offsets.
struct RangeIndex {
    std::vector<RepRange> ranges;
    std::vector<std::int64_t> offsets;
    std::int64_t total = 0;
    explicit RangeIndex(const std::vector<RepRange>& list) : ranges(list) {
        for (const RepRange& range : ranges) {
            offsets.push_back(total);
            total += range.end - range.begin;
        }
    }
    std::int32_t at(std::int64_t i) const {
        const auto it = std::upper_bound(offsets.begin(), offsets.end(), i) - 1;
        return static_cast<std::int32_t>(ranges[static_cast<std::size_t>(it - offsets.begin())].begin + (i - *it));
    }
};

}  // namespace

namespace {

// The r in [0, step) of a set whose translates r + i step, i < copies, are all in
// it.
std::vector<RepRange> whole_translates(const std::vector<RepRange>& set, std::int64_t step, int copies) {
    std::vector<RepRange> common = intersect_ranges(set, {{0, step}});
    for (int i = 1; i < copies; ++i) {
        common = intersect_ranges(common, shifted_ranges(intersect_ranges(set, {{i * step, (i + 1) * step}}), -i * step));
    }
    return common;
}

std::vector<RepRange> with_translates(const std::vector<RepRange>& base, std::int64_t step, int copies) {
    std::vector<RepRange> all;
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

const std::vector<RepRange>& WorkItems::starts_of(int size) const {
    static const std::vector<RepRange> none;
    for (const Level& level : levels) {
        if (level.size == size) return level.starts;
    }
    return none;
}

WorkItems split_into_items(const RunParams& params, const std::vector<RepRange>& work, int group) {
    WorkItems items;
    std::vector<RepRange> rest = normalized_ranges(work);
    for (int size : {8, 4, 2}) {
        const bool supported = size == 2 ? pairing_supported(params) : grouping_supported(params, size);
        if (group < size || !supported) continue;
        WorkItems::Level level{size, params.m / (2 * size), {}};
        level.starts = whole_translates(rest, level.step, size);
        rest = subtract_ranges(rest, normalized_ranges(with_translates(level.starts, level.step, size)));
        items.levels.push_back(std::move(level));
    }
    items.levels.push_back({1, 0, rest});
    return items;
}

std::vector<RepRange> representations_of_leading_items(const WorkItems& items, std::int64_t count) {
    std::vector<RepRange> reps;
    for (const WorkItems::Level& level : items.levels) {
        const std::int64_t taken = std::min(count, representation_total_of(level.starts));
        const auto moved = with_translates(leading_part(level.starts, taken), level.step, level.size);
        reps.insert(reps.end(), moved.begin(), moved.end());
        count -= taken;
    }
    return normalized_ranges(reps);
}

// The representations of the given items (indices into the items' order).
std::vector<RepRange> representations_of_items(const WorkItems& items, std::vector<std::int64_t> indices) {
    std::sort(indices.begin(), indices.end());
    std::vector<RepRange> reps;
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

std::vector<RepRange> share_of_set(const RunParams& params, const std::vector<RepRange>& set, int group,
                                   int part, int parts) {
    const WorkItems items = split_into_items(params, set, group);
    const std::int64_t count = items.count();
    const std::int64_t from = count * part / parts, to = count * (part + 1) / parts;
    return subtract_ranges(representations_of_leading_items(items, to), representations_of_leading_items(items, from));
}

std::vector<RepRange> shard_set(std::int32_t m, std::int64_t k, std::int64_t s, int group) {
    const std::int64_t step = m / (2 * group);
    const std::int64_t a = (k - 1) * step / s, b = k * step / s;
    return normalized_ranges(with_translates({{a, b}}, step, group));
}

int largest_item(const RunParams& params, const std::vector<RepRange>& work, const SweepOptions& options) {
    int largest = 0;
    for (const WorkItems::Level& level :
         split_into_items(params, work, supported_group(params, options.engine, options.group)).levels) {
        if (!level.starts.empty()) largest = std::max(largest, level.size);
    }
    return largest;
}

std::int64_t run_sweep_over(const RunParams& params, const std::vector<RepRange>& work, ThreadSums& sums,
                            const SweepOptions& options, const SweepHooks& hooks) {
    const VectorPath path = options.path;
    const WorkItems items = split_into_items(params, work, supported_group(params, options.engine, options.group));
    std::vector<RangeIndex> levels;
    std::vector<int> sizes;
    std::int64_t total = 0;  // items
    int largest = 1;
    for (const WorkItems::Level& level : items.levels) {
        levels.emplace_back(level.starts);
        sizes.push_back(level.size);
        total += levels.back().total;
        if (levels.back().total > 0) largest = std::max(largest, level.size);
    }

    // Shared read-only by every thread: whatever tables the engine's run needs.
    SeriesRun run;
    if (total > 0) {
        run = options.prepared.make_thread && options.prepared_group == largest
                  ? options.prepared
                  : series_engine(options.engine).prepare(params, path, largest);
    }
    // Per-thread flags rather than a shared one, so that no two threads write one word.
    std::vector<unsigned char> failed(sums.size(), 0);
    std::vector<DoneCounter> done(sums.size());
    std::size_t team_size = 0;  // written by thread 0 only
    bool stop = false;          // written by thread 0 only, between barriers
    // Items are claimed in order, from this counter or the processes' shared one;
    // each thread lists the items it finished, for the rounds' saves.
    std::atomic<std::int64_t> next_item{0};
    std::mutex claiming;  // one thread at a time in options.claim, and the queue below
    std::atomic<bool> exhausted{false};
    // With claim_by_first_thread: the items thread 0 claimed for the team and no
    // thread has begun, and whether the shared counter has run out; about two
    // items a thread are kept ahead.
    std::deque<std::int64_t> claimed_ahead;
    bool counter_out = false;
    const std::size_t keep_ahead = 2 * sums.size();
    std::vector<std::vector<std::int64_t>> finished_items(sums.size());
    std::atomic<bool> round_closing{false};
    std::atomic<std::size_t> threads_out{0};  // threads done claiming this round

    // One thread per row: the caller decides the count by the rows it hands in.
    const int team = static_cast<int>(std::max<std::size_t>(sums.size(), 1));
#pragma omp parallel num_threads(team) default(none)                                                      \
    shared(params, options, sums, run, total, failed, done, team_size, hooks, stop, levels, sizes, items, next_item, \
               round_closing, threads_out, claiming, exhausted, finished_items, claimed_ahead, counter_out, keep_ahead)
    {
        const std::size_t thread = static_cast<std::size_t>(omp_get_thread_num());
        if (thread == 0) team_size = static_cast<std::size_t>(omp_get_num_threads());
        const bool has_row = thread < sums.size();
        std::vector<std::uint32_t> words;
        SeriesThread builder;
        if (has_row) {
            try {
                words.assign(work_buffer_words(params), 0u);
                if (run.make_thread) builder = run.make_thread();
            } catch (const std::bad_alloc&) {
                failed[thread] = 1;
            }
        }
        // If any thread lacks its buffer the run cannot finish: nobody starts, rather
        // than computing for hours before the failure is reported.
#pragma omp barrier
        const bool all_ready =
            std::find(failed.begin(), failed.end(), 1) == failed.end() && team_size <= sums.size();
        auto done_so_far = [&done] {
            std::int64_t sum = 0;
            for (const auto& counter : done) sum += counter.value.load(std::memory_order_relaxed);
            return sum;
        };
        // Thread 0's claims for the team (claiming held): up to keep_ahead waiting.
        auto claim_ahead = [&] {
            while (!counter_out && claimed_ahead.size() < keep_ahead) {
                const std::int64_t claimed = options.claim();
                if (claimed >= total) {
                    counter_out = true;
                } else {
                    claimed_ahead.push_back(claimed);
                }
            }
        };
        // The next item of this thread: total when there is none left; -1 when
        // the round closed first.
        auto next = [&]() -> std::int64_t {
            if (!options.claim) return next_item.fetch_add(1, std::memory_order_relaxed);
            if (!options.claim_by_first_thread) {
                const std::lock_guard<std::mutex> one_at_a_time(claiming);
                return options.claim();
            }
            for (;;) {
                {
                    const std::lock_guard<std::mutex> one_at_a_time(claiming);
                    if (thread == 0) claim_ahead();
                    if (!claimed_ahead.empty()) {
                        const std::int64_t claimed = claimed_ahead.front();
                        claimed_ahead.pop_front();
                        if (thread == 0) claim_ahead();
                        return claimed;
                    }
                    if (counter_out) return total;
                }
                // Only until thread 0 ends its item and claims again.
                if (round_closing.load(std::memory_order_relaxed)) return -1;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        };
        while (all_ready) {
            while (!round_closing.load(std::memory_order_relaxed)) {
                const std::int64_t i = next();
                if (i < 0) break;
                if (i >= total) {
                    exhausted.store(true, std::memory_order_relaxed);
                    break;
                }
                std::size_t level = 0;
                std::int64_t at = i;
                while (at >= levels[level].total) at -= levels[level++].total;
                const int size = sizes[level];
                const std::int32_t r = levels[level].at(at);
                if (size >= 4) {
                    builder.group(size, r, words);
                } else if (size == 2) {
                    builder.pair(r, words);
                } else {
                    builder.single(r, words);
                }
                add_even_coefficients(words, sums[thread], params.n, params.prime);
                finished_items[thread].push_back(i);
                done[thread].value.fetch_add(size, std::memory_order_relaxed);
                if (thread == 0) {
                    if (hooks.on_progress) hooks.on_progress(done_so_far());
                    if (hooks.round_due && hooks.round_due()) round_closing.store(true, std::memory_order_relaxed);
                }
            }
            threads_out.fetch_add(1, std::memory_order_acq_rel);
            if (thread == 0 && hooks.on_progress) {
                while (threads_out.load(std::memory_order_acquire) < team_size) {
                    hooks.on_progress(done_so_far());
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                hooks.on_progress(done_so_far());  // the round's last count, every thread's items in it
            }
#pragma omp barrier
            if (thread == 0) {
                // A round that ends because the work ran out needs no hook: the sweep returns.
                auto finished_so_far = [&] {
                    std::vector<std::int64_t> all;
                    for (const auto& list : finished_items) all.insert(all.end(), list.begin(), list.end());
                    return representations_of_items(items, std::move(all));
                };
                if (round_closing.load(std::memory_order_relaxed) && hooks.on_round_end) {
                    stop = hooks.on_round_end(sums, finished_so_far());
                }
                if (exhausted.load(std::memory_order_relaxed)) stop = true;
                if (stop && hooks.on_end) hooks.on_end(finished_so_far());
                round_closing.store(false, std::memory_order_relaxed);
                threads_out.store(0, std::memory_order_relaxed);
            }
#pragma omp barrier
            if (stop) break;
        }
    }

    if (hooks.on_team) hooks.on_team(static_cast<int>(team_size));
    if (team_size > sums.size()) throw std::logic_error("more sweep threads than accumulator rows");
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) throw std::bad_alloc();
    std::int64_t finished = 0;
    for (const auto& counter : done) finished += counter.value.load(std::memory_order_relaxed);
    return finished;
}

void run_sweep(const RunParams& params, ThreadSums& sums, const SweepOptions& options) {
    run_sweep_over(params, run_set(params), sums, options, SweepHooks{});
}

void run_sweep(const RunParams& params, ThreadSums& sums, VectorPath path) {
    run_sweep(params, sums, SweepOptions{path, SeriesEngine::passes});
}

void run_sweep(const RunParams& params, ThreadSums& sums) {
    run_sweep(params, sums, default_vector_path());
}

}  // namespace nimparts
