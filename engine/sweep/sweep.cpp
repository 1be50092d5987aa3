// The parallel representation sweep. Threads claim work items (a representation,
// a pair or a group) one at a time from a shared counter: the items cost about the same,
// but the threads do not run at the same speed on a shared machine, and a fixed
// share would leave the run waiting for the slowest. Threads write only their own
// buffer, row and progress counter; the rows hold exactly the items claimed so far
// whenever all threads stop between rounds.
#include "engine/sweep/sweep.hpp"

#include <omp.h>

#include <algorithm>
#include <mutex>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "engine/arith/modular.hpp"
#include "engine/arith/modulus.hpp"
#include "engine/series/grouping.hpp"
#include "engine/series/pairing.hpp"
#include "work/rep_ranges.hpp"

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
    for (int size : {16, 8, 4, 2}) {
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

namespace {

// A prime's items in the order they are claimed, and where each is: the items
// of its work the filter keeps, in the order of all of them.
struct PrimeItems {
    WorkItems items;
    std::vector<RangeIndex> levels;
    std::vector<int> sizes;
    std::int64_t all = 0;    // items of the work
    std::int64_t total = 0;  // items swept
    int largest = 0;         // the largest swept item's size; 0: no items
    // Swept item i is item kept[i] of the work; empty: every item is swept.
    std::vector<std::int64_t> kept;

    PrimeItems(const StreamPrime& prime)
        : items(split_into_items(prime.params, prime.work, supported_group(prime.params, prime.engine, prime.group))) {
        for (const WorkItems::Level& level : items.levels) {
            levels.emplace_back(level.starts);
            sizes.push_back(level.size);
            all += levels.back().total;
        }
        if (prime.classes.all()) {
            total = all;
            for (std::size_t level = 0; level < levels.size(); ++level) {
                if (levels[level].total > 0) largest = std::max(largest, sizes[level]);
            }
            return;
        }
        for (std::int64_t u = 0; u < all; ++u) {
            const auto [size, r] = of_work(u);
            if (!prime.classes.keeps(r)) continue;
            kept.push_back(u);
            largest = std::max(largest, size);
        }
        total = static_cast<std::int64_t>(kept.size());
    }
    // Item u of the work: its size and r.
    std::pair<int, std::int32_t> of_work(std::int64_t u) const {
        std::size_t level = 0;
        while (u >= levels[level].total) u -= levels[level++].total;
        return {sizes[level], levels[level].at(u)};
    }
    // Swept item i: its size and r.
    std::pair<int, std::int32_t> at(std::int64_t i) const { return of_work(kept.empty() ? i : kept[static_cast<std::size_t>(i)]); }
    // The items of the work that swept items `swept` stand for: each itself,
    // and the passed-over ones before it (after it too, for the last).
    std::vector<std::int64_t> finished_work(std::vector<std::int64_t> swept) const {
        if (kept.empty() && total == all) return swept;
        std::vector<std::int64_t> work;
        for (const std::int64_t i : swept) {
            const auto at = static_cast<std::size_t>(i);
            const std::int64_t from = at == 0 ? 0 : kept[at - 1] + 1;
            const std::int64_t to = at + 1 == kept.size() ? all : kept[at] + 1;
            for (std::int64_t u = from; u < to; ++u) work.push_back(u);
        }
        return work;
    }
};

constexpr std::int64_t round_closed = -1;

}  // namespace

StreamResult run_stream(const std::vector<StreamPrime>& primes, ThreadSums& rows, const StreamOptions& options,
                        const StreamHooks& hooks) {
    const std::size_t count = primes.size();
    std::vector<PrimeItems> plan;
    plan.reserve(count);
    for (const StreamPrime& prime : primes) plan.emplace_back(prime);

    // Each prime's engine run, shared read-only by the threads in it: the first
    // made here with the team's threads free, each later one ahead on a thread
    // of its own (beside the sweep's, not a team of its own).
    std::vector<std::shared_future<SeriesRun>> runs(count);
    std::mutex runs_lock;
    auto ready = [](SeriesRun run) {
        std::promise<SeriesRun> made;
        made.set_value(std::move(run));
        return made.get_future().share();
    };
    // With on_run, each run carries a token that reports it let go when the
    // last copy of the run goes, wherever that is.
    struct RunWatch {
        std::size_t index;
        const std::function<void(std::size_t, bool)>& on_run;
        ~RunWatch() { on_run(index, false); }
    };
    auto start_run = [&](std::size_t k, bool here) {  // runs_lock held
        if (k >= count || runs[k].valid() || plan[k].total == 0) return;
        const StreamPrime& prime = primes[k];
        const int group = plan[k].largest;
        std::shared_ptr<RunWatch> watch;
        if (hooks.on_run) {
            hooks.on_run(k, true);
            watch.reset(new RunWatch{k, hooks.on_run});
        }
        // The prime's one Modulus, made here and held by the engine's run.
        auto prepare = [&prime, modulus = make_modulus(prime.params.prime), path = options.path, group, watch] {
            SeriesRun run = series_engine(prime.engine).prepare(prime.params, modulus, kernels_for(path), group);
            if (watch) run.make_thread = [make = std::move(run.make_thread), watch] { return make ? make() : SeriesThread{}; };
            return run;
        };
        if (here) {
            runs[k] = ready(prepare());
        } else {
            runs[k] = std::async(std::launch::async, [prepare = std::move(prepare)] {
                          omp_set_num_threads(1);
                          return prepare();
                      }).share();
        }
    };
    std::size_t first = 0;  // the first prime with items
    while (first < count && plan[first].total == 0) ++first;
    {
        const std::lock_guard<std::mutex> held(runs_lock);
        start_run(first, true);
        start_run(first + 1, false);
    }

    const std::size_t team_rows = rows.size();
    // Per prime: the team's counter, the sums of the threads that left it (and
    // its start), and how many threads have left it.
    std::unique_ptr<std::atomic<std::int64_t>[]> next_item(new std::atomic<std::int64_t>[count]);
    std::unique_ptr<std::atomic<std::size_t>[]> left(new std::atomic<std::size_t>[count]);
    std::vector<std::vector<std::uint32_t>> tally(count);
    std::unique_ptr<std::mutex[]> tally_lock(new std::mutex[count]);
    for (std::size_t k = 0; k < count; ++k) {
        next_item[k].store(0);
        left[k].store(0);
        tally[k] = primes[k].start;
    }
    // Per thread: the items it finished of each prime, and its progress.
    std::vector<std::vector<std::vector<std::int64_t>>> finished_items(team_rows, std::vector<std::vector<std::int64_t>>(count));
    std::vector<DoneCounter> done(team_rows);
    std::vector<std::size_t> current(team_rows, 0);  // the prime each thread is in
    std::vector<unsigned char> failed(team_rows, 0);
    // An allocation failed where the round's state may be half updated (a
    // hand-over, a hook): the round's holdings are not offered to be saved.
    std::atomic<bool> state_broken{false};
    std::size_t team_size = 0;  // written by thread 0 only
    bool stop = false;          // written by thread 0 only, between barriers
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> round_closing{false};
    std::atomic<std::size_t> threads_out{0};
    std::size_t handed = 0;  // thread 0's: primes handed over
    std::atomic<std::size_t> released{0};  // the same, for the other threads: their runs let go
    std::vector<PrimeProgress> held;
    // With claim_by_first_thread: items thread 0 claimed ahead for the team,
    // in order, and the prime it claims from (count: none left).
    std::mutex claiming;
    std::deque<std::pair<std::size_t, std::int64_t>> claimed_ahead;
    std::size_t claim_prime = 0;
    const std::size_t keep_ahead = 2 * team_rows;

    auto add_into = [](std::vector<std::uint32_t>& into, const std::vector<std::uint32_t>& row, std::uint32_t prime) {
        if (into.empty()) {
            into = row;
            return;
        }
        for (std::size_t k = 0; k < into.size(); ++k) into[k] = add_mod(into[k], row[k], prime);
    };
    auto finished_of = [&](std::size_t k) {
        std::vector<std::int64_t> all;
        for (const auto& list : finished_items) all.insert(all.end(), list[k].begin(), list[k].end());
        return representations_of_items(plan[k].items, plan[k].finished_work(std::move(all)));
    };
    // Thread 0, every thread stopped: what the primes not handed over hold.
    auto holdings = [&] {
        std::vector<PrimeProgress> list;
        for (std::size_t k = handed; k < count; ++k) {
            PrimeProgress progress{k, tally[k], finished_of(k)};
            for (std::size_t thread = 0; thread < team_size && thread < team_rows; ++thread) {
                if (current[thread] == k) add_into(progress.sums, rows[thread], primes[k].params.prime);
            }
            if (progress.sums.empty() && progress.finished.empty()) continue;
            if (progress.sums.empty()) progress.sums.assign(row_length(primes[k].params), 0u);
            list.push_back(std::move(progress));
        }
        return list;
    };

    const int team = static_cast<int>(std::max<std::size_t>(team_rows, 1));
#pragma omp parallel num_threads(team) default(shared)
    {
        const std::size_t thread = static_cast<std::size_t>(omp_get_thread_num());
        if (thread == 0) team_size = static_cast<std::size_t>(omp_get_num_threads());
        const bool has_row = thread < team_rows;
        std::vector<std::uint32_t> words;
        SeriesThread builder;
        std::size_t builder_of = count;  // the prime builder builds for
        if (has_row) {
            try {
                words.assign(work_buffer_words(primes.empty() ? RunParams{} : primes.front().params), 0u);
            } catch (const std::bad_alloc&) {
                failed[thread] = 1;
            }
        }
#pragma omp barrier
        const bool all_ready =
            std::find(failed.begin(), failed.end(), 1) == failed.end() && team_size <= team_rows;
        auto done_so_far = [&done] {
            std::int64_t sum = 0;
            for (const auto& counter : done) sum += counter.value.load(std::memory_order_relaxed);
            return sum;
        };
        // Thread 0: hands over, in order, each prime every thread has left.
        auto hand_over = [&] {
            while (handed < count && left[handed].load(std::memory_order_acquire) == team_size) {
                PrimeProgress progress{handed, std::move(tally[handed]), finished_of(handed)};
                if (progress.sums.empty()) progress.sums.assign(row_length(primes[handed].params), 0u);
                {
                    const std::lock_guard<std::mutex> held_runs(runs_lock);
                    runs[handed] = {};
                    for (std::size_t k = handed + 1; k < count && k <= handed + 2; ++k) start_run(k, false);
                }
                ++handed;
                released.store(handed, std::memory_order_release);
                if (hooks.on_prime_done && hooks.on_prime_done(std::move(progress))) {
                    stop_requested.store(true);
                    round_closing.store(true);
                }
            }
        };
        // Thread 0's claims for the team (claiming held).
        auto claim_ahead = [&] {
            while (claim_prime < count && claimed_ahead.size() < keep_ahead) {
                const std::int64_t claimed = options.claim(claim_prime);
                if (claimed >= plan[claim_prime].total) {
                    ++claim_prime;
                } else {
                    claimed_ahead.emplace_back(claim_prime, claimed);
                }
            }
        };
        // This thread's next item: (prime, item), prime count when none is left,
        // or item round_closed when the round closed first.
        auto next = [&]() -> std::pair<std::size_t, std::int64_t> {
            if (!options.claim || !options.claim_by_first_thread) {
                for (std::size_t k = current[thread]; k < count; ++k) {
                    std::int64_t i = 0;
                    if (options.claim) {
                        const std::lock_guard<std::mutex> one_at_a_time(claiming);
                        i = options.claim(k);
                    } else {
                        i = next_item[k].fetch_add(1, std::memory_order_relaxed);
                    }
                    if (i < plan[k].total) return {k, i};
                }
                return {count, 0};
            }
            for (;;) {
                {
                    const std::lock_guard<std::mutex> one_at_a_time(claiming);
                    if (thread == 0) claim_ahead();
                    if (!claimed_ahead.empty()) {
                        const auto claimed = claimed_ahead.front();
                        claimed_ahead.pop_front();
                        if (thread == 0) claim_ahead();
                        return claimed;
                    }
                    if (claim_prime == count) return {count, 0};
                }
                // Only until thread 0 ends its item and claims again.
                if (round_closing.load(std::memory_order_relaxed)) return {count, round_closed};
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        };
        // An allocation that fails anywhere in the region must not escape it
        // (that would be std::terminate): the thread notes it and leaves the
        // round, every thread stops, and std::bad_alloc is thrown after the region.
        auto note_failure = [&](bool broken) {
            failed[thread] = 1;  // only within the rounds, where every thread has a row
            if (broken) state_broken.store(true);
            stop_requested.store(true);
            round_closing.store(true);
        };
        // Leaves the primes before `to`: the row goes into the prime's sums.
        auto move_to = [&](std::size_t to) {
            while (current[thread] < to) {
                const std::size_t k = current[thread];
                if (!finished_items[thread][k].empty() || (k == 0 && thread < team_rows)) {
                    const std::lock_guard<std::mutex> one_at_a_time(tally_lock[k]);
                    add_into(tally[k], rows[thread], primes[k].params.prime);
                }
                std::fill(rows[thread].begin(), rows[thread].end(), 0u);
                builder = {};
                builder_of = count;
                current[thread] = k + 1;
                left[k].fetch_add(1, std::memory_order_acq_rel);
            }
        };
        while (all_ready) {
            while (!round_closing.load(std::memory_order_relaxed)) {
                try {
                    const auto [k, i] = next();
                    if (i == round_closed) break;
                    move_to(k);
                    if (k == count) break;  // no item left in any prime
                    const StreamPrime& prime = primes[k];
                    try {
                        if (builder_of != k) {
                            // At most two primes' runs at once (what the memory check
                            // counts): a prime two ahead of the last one let go waits
                            // for that one's hand-over, unless a round closes first
                            // (its item is claimed: it is built all the same).
                            while (k >= released.load(std::memory_order_acquire) + 2 &&
                                   !round_closing.load(std::memory_order_relaxed)) {
                                if (thread == 0) {
                                    try {
                                        hand_over();
                                    } catch (const std::bad_alloc&) {
                                        state_broken.store(true);
                                        throw;
                                    }
                                } else {
                                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                                }
                            }
                            std::shared_future<SeriesRun> run;
                            {
                                const std::lock_guard<std::mutex> held_runs(runs_lock);
                                start_run(k, false);
                                run = runs[k];
                            }
                            builder = run.get().make_thread ? run.get().make_thread() : SeriesThread{};
                            builder_of = k;
                            if (words.size() < work_buffer_words(prime.params)) words.assign(work_buffer_words(prime.params), 0u);
                        }
                    } catch (const std::bad_alloc&) {
                        note_failure(false);
                        break;
                    }
                    const auto [size, r] = plan[k].at(i);
                    builder.item(size, r, words);
                    // Recorded before it is added (which allocates nothing): a
                    // failure leaves the row and the record of its items agreeing.
                    finished_items[thread][k].push_back(i);
                    add_even_coefficients(words, rows[thread], prime.params.n, prime.params.prime);
                    done[thread].value.fetch_add(size, std::memory_order_relaxed);
                } catch (const std::bad_alloc&) {
                    note_failure(false);
                    break;
                }
                if (thread == 0) {
                    try {
                        if (hooks.on_progress) hooks.on_progress(done_so_far());
                        hand_over();
                        if (hooks.round_due && hooks.round_due()) round_closing.store(true, std::memory_order_relaxed);
                    } catch (const std::bad_alloc&) {
                        note_failure(true);
                        break;
                    }
                }
            }
            threads_out.fetch_add(1, std::memory_order_acq_rel);
            if (thread == 0) {
                try {
                    while (threads_out.load(std::memory_order_acquire) < team_size) {
                        hand_over();
                        if (hooks.on_progress) hooks.on_progress(done_so_far());
                        std::this_thread::sleep_for(std::chrono::milliseconds(hooks.on_progress ? 20 : 1));
                    }
                    hand_over();
                    if (hooks.on_progress) hooks.on_progress(done_so_far());
                } catch (const std::bad_alloc&) {
                    note_failure(true);
                }
            }
#pragma omp barrier
            if (thread == 0) {
                const bool exhausted = handed == count;
                try {
                    // After a failure in an item the holdings are still whole:
                    // saved, so that the work done is not lost.
                    if (!exhausted && round_closing.load(std::memory_order_relaxed) && !state_broken.load()) {
                        held = holdings();
                        if (hooks.on_round_end && hooks.on_round_end(held)) stop = true;
                    }
                } catch (const std::bad_alloc&) {
                    note_failure(true);
                }
                if (exhausted || stop_requested.load()) stop = true;
                if (!stop) held.clear();
                round_closing.store(false, std::memory_order_relaxed);
                threads_out.store(0, std::memory_order_relaxed);
            }
#pragma omp barrier
            if (stop) break;
        }
        if (!all_ready && thread == 0) stop = true;
    }

    if (hooks.on_team) hooks.on_team(static_cast<int>(team_size));
    if (team_size > team_rows) throw std::logic_error("more sweep threads than accumulator rows");
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) throw std::bad_alloc();
    StreamResult result;
    for (const auto& counter : done) result.done += counter.value.load(std::memory_order_relaxed);
    result.handed = handed;
    result.held = std::move(held);
    return result;
}

std::int64_t run_sweep_over(const RunParams& params, const std::vector<RepRange>& work, ThreadSums& sums,
                            const SweepOptions& options, const SweepHooks& hooks) {
    StreamPrime prime{params, work, options.engine, options.group, {}};
    StreamOptions stream{options.path, {}, options.claim_by_first_thread};
    if (options.claim) stream.claim = [&options](std::size_t) { return options.claim(); };
    // The stream's sums end in the first row, the others cleared: the rows
    // still sum to what was finished.
    auto into_rows = [&sums](const std::vector<std::uint32_t>& total) {
        for (std::size_t t = 0; t < sums.size(); ++t) {
            if (t == 0) {
                sums[0] = total;
            } else {
                std::fill(sums[t].begin(), sums[t].end(), 0u);
            }
        }
    };
    std::vector<RepRange> finished;
    StreamHooks stream_hooks;
    stream_hooks.on_progress = hooks.on_progress;
    stream_hooks.round_due = hooks.round_due;
    stream_hooks.on_team = hooks.on_team;
    if (hooks.on_round_end) {
        stream_hooks.on_round_end = [&](const std::vector<PrimeProgress>& held) {
            const ThreadSums view{held.empty() ? std::vector<std::uint32_t>(row_length(params), 0u) : held.front().sums};
            return hooks.on_round_end(view, held.empty() ? std::vector<RepRange>{} : held.front().finished);
        };
    }
    std::optional<PrimeProgress> whole;
    stream_hooks.on_prime_done = [&whole](PrimeProgress&& done) {
        whole = std::move(done);
        return false;
    };
    StreamResult result = run_stream({prime}, sums, stream, stream_hooks);
    if (whole) {
        into_rows(whole->sums);
        finished = std::move(whole->finished);
    } else if (!result.held.empty()) {
        into_rows(result.held.front().sums);
        finished = std::move(result.held.front().finished);
    } else {
        into_rows(std::vector<std::uint32_t>(row_length(params), 0u));
    }
    if (hooks.on_end) hooks.on_end(finished);
    return result.done;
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
