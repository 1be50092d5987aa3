// What a stream holds of each prime: the primes' items and engine runs, the
// claims, the sums and finished items of the threads, and the hand-over of
// each prime once every thread has left it.
#include "engine/sweep/stream.hpp"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>

#include "engine/arith/modulus.hpp"
#include "work/rep_ranges.hpp"

namespace nimparts::stream_detail {

Stream::Stream(const std::vector<StreamPrime>& primes, ThreadSums& rows, const StreamOptions& options,
               const StreamHooks& hooks)
    : primes_(primes), rows_(rows), options_(options), hooks_(hooks), count_(primes.size()), team_rows_(rows.size()),
      runs_(count_), next_item_(new std::atomic<std::int64_t>[count_]), left_(new std::atomic<std::size_t>[count_]),
      tally_(count_), tally_lock_(new std::mutex[count_]),
      finished_items_(team_rows_, std::vector<std::vector<std::int64_t>>(count_)), done_(team_rows_),
      current_(team_rows_, 0), failed_(team_rows_, 0), keep_ahead_(2 * team_rows_) {
    plan_.reserve(count_);
    for (const StreamPrime& prime : primes_) {
        plan_.emplace_back(prime.params, prime.set, supported_group(prime.params, prime.engine, prime.group), prime.classes);
    }
    for (std::size_t k = 0; k < count_; ++k) {
        next_item_[k].store(0);
        left_[k].store(0);
        tally_[k] = primes_[k].start.sums;
    }
    std::size_t first = 0;  // the first prime with items
    while (first < count_ && plan_[first].total == 0) ++first;
    const std::lock_guard<std::mutex> lock(runs_lock_);
    start_run(first, true);
    start_run(first + 1, false);
}

void Stream::start_run(std::size_t k, bool here) {
    if (k >= count_ || runs_[k].valid() || plan_[k].total == 0) return;
    const StreamPrime& prime = primes_[k];
    const int group = plan_[k].largest;
    std::shared_ptr<RunWatch> watch;
    if (hooks_.on_run) {
        hooks_.on_run(k, true);
        watch.reset(new RunWatch{k, hooks_.on_run});
    }
    // The prime's one Modulus, made here and held by the engine's run.
    auto prepare = [&prime, modulus = make_modulus(prime.params.prime), path = options_.path, group, watch] {
        SeriesRun run = series_engine(prime.engine).prepare(prime.params, modulus, kernels_for(path), group);
        if (watch) run.make_thread = [make = std::move(run.make_thread), watch] { return make ? make() : SeriesThread{}; };
        return run;
    };
    if (here) {
        std::promise<SeriesRun> made;
        made.set_value(prepare());
        runs_[k] = made.get_future().share();
    } else {
        runs_[k] = std::async(std::launch::async, [prepare = std::move(prepare)] {
                       omp_set_num_threads(1);
                       return prepare();
                   }).share();
    }
}

RepSet Stream::finished_of(std::size_t k) const {
    std::vector<std::int64_t> all;
    for (const auto& list : finished_items_) all.insert(all.end(), list[k].begin(), list[k].end());
    return representations_of_items(plan_[k].items, plan_[k].finished_items(std::move(all)));
}

// What this process holds of prime k: sums over what it finished, and what its
// start held.
PrimeHeld Stream::held_by(std::size_t k, std::vector<std::uint32_t> sums) const {
    const PrimeHeld& start = primes_[k].start;
    RepSet finished = finished_of(k);
    if (!start.finished.empty()) finished = merge_ranges(std::move(finished), start.finished);
    return {start.prime_index, std::move(finished), std::move(sums)};
}

// Thread 0, every thread stopped: what the primes not handed over hold.
std::vector<PrimeHeld> Stream::holdings() const {
    std::vector<PrimeHeld> list;
    for (std::size_t k = handed_; k < count_; ++k) {
        PrimeHeld held = held_by(k, tally_[k]);
        for (std::size_t thread = 0; thread < team_size_ && thread < team_rows_; ++thread) {
            if (current_[thread] == k) add_into(held.sums, rows_[thread], primes_[k].params.prime);
        }
        if (held.sums.empty() && held.finished.empty()) continue;
        if (held.sums.empty()) held.sums.assign(row_length(primes_[k].params), 0u);
        list.push_back(std::move(held));
    }
    return list;
}

std::int64_t Stream::done_so_far() const {
    std::int64_t sum = 0;
    for (const auto& counter : done_) sum += counter.value.load(std::memory_order_relaxed);
    return sum;
}

// Thread 0: hands over, in order, each prime every thread has left.
void Stream::hand_over() {
    while (handed_ < count_ && left_[handed_].load(std::memory_order_acquire) == team_size_) {
        PrimeHeld held = held_by(handed_, std::move(tally_[handed_]));
        if (held.sums.empty()) held.sums.assign(row_length(primes_[handed_].params), 0u);
        {
            const std::lock_guard<std::mutex> lock(runs_lock_);
            runs_[handed_] = {};
            for (std::size_t k = handed_ + 1; k < count_ && k <= handed_ + 2; ++k) start_run(k, false);
        }
        ++handed_;
        released_.store(handed_, std::memory_order_release);
        if (hooks_.on_prime_done && hooks_.on_prime_done(std::move(held))) {
            stop_requested_.store(true);
            round_closing_.store(true);
        }
    }
}

// Thread 0's claims for the team (under claiming_).
void Stream::claim_ahead() {
    while (claim_prime_ < count_ && claimed_ahead_.size() < keep_ahead_) {
        const std::int64_t claimed = options_.claim(claim_prime_);
        if (claimed >= plan_[claim_prime_].total) {
            ++claim_prime_;
        } else {
            claimed_ahead_.emplace_back(claim_prime_, claimed);
        }
    }
}

// The thread's next item: (prime, item), prime count when none is left, or
// item round_closed when the round closed first.
std::pair<std::size_t, std::int64_t> Stream::next(std::size_t thread) {
    if (!options_.claim || !options_.claim_by_first_thread) {
        for (std::size_t k = current_[thread]; k < count_; ++k) {
            std::int64_t i = 0;
            if (options_.claim) {
                const std::lock_guard<std::mutex> one_at_a_time(claiming_);
                i = options_.claim(k);
            } else {
                i = next_item_[k].fetch_add(1, std::memory_order_relaxed);
            }
            if (i < plan_[k].total) return {k, i};
        }
        return {count_, 0};
    }
    for (;;) {
        {
            const std::lock_guard<std::mutex> one_at_a_time(claiming_);
            if (thread == 0) claim_ahead();
            if (!claimed_ahead_.empty()) {
                const auto claimed = claimed_ahead_.front();
                claimed_ahead_.pop_front();
                if (thread == 0) claim_ahead();
                return claimed;
            }
            if (claim_prime_ == count_) return {count_, 0};
        }
        // Only until thread 0 ends its item and claims again.
        if (round_closing_.load(std::memory_order_relaxed)) return {count_, round_closed};
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// An allocation that fails anywhere in the region must not escape it (that
// would be std::terminate): the thread notes it and leaves the round, every
// thread stops, and std::bad_alloc is thrown after the region.
void Stream::note_failure(std::size_t thread, bool broken) {
    failed_[thread] = 1;  // only within the rounds, where every thread has a row
    if (broken) state_broken_.store(true);
    stop_requested_.store(true);
    round_closing_.store(true);
}

StreamResult Stream::result() {
    if (hooks_.on_team) hooks_.on_team(static_cast<int>(team_size_));
    if (team_size_ > team_rows_) throw std::logic_error("more sweep threads than accumulator rows");
    if (std::find(failed_.begin(), failed_.end(), 1) != failed_.end()) throw std::bad_alloc();
    StreamResult result;
    result.done = done_so_far();
    result.handed = handed_;
    result.held = std::move(held_);
    return result;
}

}  // namespace nimparts::stream_detail
