// The stream of primes' work items. Threads claim the items one at a time from
// a shared counter: the items cost about the same, but the threads do not run
// at the same speed on a shared machine, and a fixed share would leave the run
// waiting for the slowest. Threads write only their own buffer, row and
// progress counter; the rows hold exactly the items claimed so far whenever all
// threads stop between rounds.
#include "engine/sweep/sweep.hpp"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

#include "engine/arith/modular.hpp"
#include "engine/sweep/stream.hpp"

namespace nimparts {

void add_even_coefficients(const std::vector<std::uint32_t>& words,
                           std::vector<std::uint32_t>& row, std::int32_t n, std::uint32_t prime) {
    const std::int32_t half = n / 2;
    for (std::int32_t k = 0; k <= half; ++k) {
        row[k] = add_mod(row[k], words[2 * static_cast<std::size_t>(k)], prime);
    }
}

namespace stream_detail {

// Leaves the primes before `to`: the row goes into the prime's sums.
void Stream::move_to(Worker& self, std::size_t to) {
    const std::size_t thread = self.thread;
    while (current_[thread] < to) {
        const std::size_t k = current_[thread];
        if (!finished_items_[thread][k].empty() || (k == 0 && thread < team_rows_)) {
            const std::lock_guard<std::mutex> one_at_a_time(tally_lock_[k]);
            add_into(tally_[k], rows_[thread], primes_[k].params.prime);
        }
        std::fill(rows_[thread].begin(), rows_[thread].end(), 0u);
        self.builder = {};
        self.builder_of = count_;
        current_[thread] = k + 1;
        left_[k].fetch_add(1, std::memory_order_acq_rel);
    }
}

// The thread's buffer, sized for the first prime (a failure is noted, and
// the team then sweeps nothing).
Worker Stream::make_worker() {
    Worker self;
    self.thread = static_cast<std::size_t>(omp_get_thread_num());
    self.builder_of = count_;
    if (self.thread == 0) team_size_ = static_cast<std::size_t>(omp_get_num_threads());
    if (self.thread < team_rows_) {
        try {
            self.words.assign(work_buffer_words(primes_.empty() ? RunParams{} : primes_.front().params), 0u);
        } catch (const std::bad_alloc&) {
            failed_[self.thread] = 1;
        }
    }
    return self;
}

// The thread's items of one round, until the round closes or no item is left.
void Stream::sweep_items(Worker& self) {
    while (!round_closing_.load(std::memory_order_relaxed)) {
        try {
            const auto [k, i] = next(self.thread);
            if (i == round_closed) return;
            move_to(self, k);
            if (k == count_) return;  // no item left in any prime
            if (self.builder_of != k && !enter_prime(self, k)) return;
            sweep_item(self, k, i);
        } catch (const std::bad_alloc&) {
            note_failure(self.thread, false);
            return;
        }
        if (self.thread == 0 && !after_item()) return;
    }
}

// The thread's builder for prime k, from its engine run; false: an allocation
// failed (noted).
bool Stream::enter_prime(Worker& self, std::size_t k) {
    try {
        wait_for_release(self.thread, k);
        std::shared_future<SeriesRun> run;
        {
            const std::lock_guard<std::mutex> lock(runs_lock_);
            start_run(k, false);
            run = runs_[k];
        }
        self.builder = run.get().make_thread ? run.get().make_thread() : SeriesThread{};
        self.builder_of = k;
        const RunParams& params = primes_[k].params;
        if (self.words.size() < work_buffer_words(params)) self.words.assign(work_buffer_words(params), 0u);
    } catch (const std::bad_alloc&) {
        note_failure(self.thread, false);
        return false;
    }
    return true;
}

// At most two primes' runs at once (what the memory check counts): a prime two
// ahead of the last one let go waits for that one's hand-over, unless a round
// closes first (its item is claimed: it is built all the same).
void Stream::wait_for_release(std::size_t thread, std::size_t k) {
    while (k >= released_.load(std::memory_order_acquire) + 2 && !round_closing_.load(std::memory_order_relaxed)) {
        if (thread == 0) {
            try {
                hand_over();
            } catch (const std::bad_alloc&) {
                state_broken_.store(true);
                throw;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}

// Item i of prime k built and added into the thread's row.
void Stream::sweep_item(Worker& self, std::size_t k, std::int64_t i) {
    const RunParams& params = primes_[k].params;
    const auto [size, r] = plan_[k].at(i);
    self.builder.item(size, r, self.words);
    // Recorded before it is added (which allocates nothing): a failure leaves
    // the row and the record of its items agreeing.
    finished_items_[self.thread][k].push_back(i);
    add_even_coefficients(self.words, rows_[self.thread], params.n, params.prime);
    done_[self.thread].value.fetch_add(size, std::memory_order_relaxed);
}

// Thread 0 after each of its items: progress, hand-overs, and whether the
// round is due to end; false: an allocation failed (noted).
bool Stream::after_item() {
    try {
        if (hooks_.on_progress) hooks_.on_progress(done_so_far());
        hand_over();
        if (hooks_.round_due && hooks_.round_due()) round_closing_.store(true, std::memory_order_relaxed);
    } catch (const std::bad_alloc&) {
        note_failure(0, true);
        return false;
    }
    return true;
}

// Thread 0, out of its items: hands over and reports progress while the
// others finish theirs.
void Stream::wait_for_team() {
    try {
        while (threads_out_.load(std::memory_order_acquire) < team_size_) {
            hand_over();
            if (hooks_.on_progress) hooks_.on_progress(done_so_far());
            std::this_thread::sleep_for(std::chrono::milliseconds(hooks_.on_progress ? 20 : 1));
        }
        hand_over();
        if (hooks_.on_progress) hooks_.on_progress(done_so_far());
    } catch (const std::bad_alloc&) {
        note_failure(0, true);
    }
}

// Thread 0, every thread stopped: the round's holdings offered to be saved,
// and whether the stream stops here.
void Stream::close_round() {
    const bool exhausted = handed_ == count_;
    try {
        // After a failure in an item the holdings are still whole: saved, so
        // that the work done is not lost.
        if (!exhausted && round_closing_.load(std::memory_order_relaxed) && !state_broken_.load()) {
            held_ = holdings();
            if (hooks_.on_round_end && hooks_.on_round_end(held_)) stop_ = true;
        }
    } catch (const std::bad_alloc&) {
        note_failure(0, true);
    }
    if (exhausted || stop_requested_.load()) stop_ = true;
    if (!stop_) held_.clear();
    round_closing_.store(false, std::memory_order_relaxed);
    threads_out_.store(0, std::memory_order_relaxed);
}

void Stream::run() {
    const int team = static_cast<int>(std::max<std::size_t>(team_rows_, 1));
#pragma omp parallel num_threads(team) default(shared)
    {
        Worker self = make_worker();
#pragma omp barrier
        const bool all_ready = std::find(failed_.begin(), failed_.end(), 1) == failed_.end() && team_size_ <= team_rows_;
        while (all_ready) {
            sweep_items(self);
            threads_out_.fetch_add(1, std::memory_order_acq_rel);
            if (self.thread == 0) wait_for_team();
#pragma omp barrier
            if (self.thread == 0) close_round();
#pragma omp barrier
            if (stop_) break;
        }
        if (!all_ready && self.thread == 0) stop_ = true;
    }
}

}  // namespace stream_detail

StreamResult run_stream(const std::vector<StreamPrime>& primes, ThreadSums& rows, const StreamOptions& options,
                        const StreamHooks& hooks) {
    stream_detail::Stream stream(primes, rows, options, hooks);
    stream.run();
    return stream.result();
}

}  // namespace nimparts
