// The state one run_stream shares between its threads, and its steps: what
// each prime holds and hands over (stream_state.cpp), and the rounds of items
// the threads go through (sweep.cpp). Internal to the sweep.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/arith/modular.hpp"
#include "engine/sweep/items.hpp"
#include "engine/sweep/sweep.hpp"

namespace nimparts::stream_detail {

// Per-thread progress counters, each on its own cache line.
struct alignas(64) DoneCounter {
    std::atomic<std::int64_t> value{0};
};

// The item next() gives a thread when the round closed before it found one.
constexpr std::int64_t round_closed = -1;

inline void add_into(std::vector<std::uint32_t>& into, const std::vector<std::uint32_t>& row, std::uint32_t prime) {
    if (into.empty()) {
        into = row;
        return;
    }
    for (std::size_t k = 0; k < into.size(); ++k) into[k] = add_mod(into[k], row[k], prime);
}

// With on_run, each run carries a token that reports it let go when the last
// copy of the run goes, wherever that is.
struct RunWatch {
    std::size_t index;
    const std::function<void(std::size_t, bool)>& on_run;
    ~RunWatch() { on_run(index, false); }
};

// What one thread of the team keeps to itself.
struct Worker {
    std::size_t thread = 0;
    std::vector<std::uint32_t> words;
    SeriesThread builder;
    std::size_t builder_of = 0;  // the prime builder builds for (count: none)
};

// One run_stream: what its threads share, and the steps they go through.
class Stream {
public:
    Stream(const std::vector<StreamPrime>& primes, ThreadSums& rows, const StreamOptions& options,
           const StreamHooks& hooks);
    // The parallel region: rounds of items until the stream ends or stops.
    void run();
    // After run: what it did, or the failure it met (thrown).
    StreamResult result();

private:
    void start_run(std::size_t k, bool here);  // under runs_lock_
    RepSet finished_of(std::size_t k) const;
    PrimeHeld held_by(std::size_t k, std::vector<std::uint32_t> sums) const;
    std::vector<PrimeHeld> holdings() const;
    std::int64_t done_so_far() const;
    void hand_over();
    void claim_ahead();
    std::pair<std::size_t, std::int64_t> next(std::size_t thread);
    void note_failure(std::size_t thread, bool broken);
    void move_to(Worker& self, std::size_t to);
    Worker make_worker();
    void sweep_items(Worker& self);
    bool enter_prime(Worker& self, std::size_t k);
    void wait_for_release(std::size_t thread, std::size_t k);
    void sweep_item(Worker& self, std::size_t k, std::int64_t i);
    bool after_item();
    void wait_for_team();
    void close_round();

    const std::vector<StreamPrime>& primes_;
    ThreadSums& rows_;
    const StreamOptions& options_;
    const StreamHooks& hooks_;
    const std::size_t count_;
    const std::size_t team_rows_;
    std::vector<PrimeItems> plan_;
    // Each prime's engine run, shared read-only by the threads in it: the first
    // made at the start with the team's threads free, each later one ahead on a
    // thread of its own (beside the sweep's, not a team of its own).
    std::vector<std::shared_future<SeriesRun>> runs_;
    std::mutex runs_lock_;
    // Per prime: the team's counter, the sums of the threads that left it (and
    // its start), and how many threads have left it.
    std::unique_ptr<std::atomic<std::int64_t>[]> next_item_;
    std::unique_ptr<std::atomic<std::size_t>[]> left_;
    std::vector<std::vector<std::uint32_t>> tally_;
    std::unique_ptr<std::mutex[]> tally_lock_;
    // Per thread: the items it finished of each prime, and its progress.
    std::vector<std::vector<std::vector<std::int64_t>>> finished_items_;
    std::vector<DoneCounter> done_;
    std::vector<std::size_t> current_;  // the prime each thread is in
    std::vector<unsigned char> failed_;
    // An allocation failed where the round's state may be half updated (a
    // hand-over, a hook): the round's holdings are not offered to be saved.
    std::atomic<bool> state_broken_{false};
    std::size_t team_size_ = 0;  // written by thread 0 only
    bool stop_ = false;          // written by thread 0 only, between barriers
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> round_closing_{false};
    std::atomic<std::size_t> threads_out_{0};
    std::size_t handed_ = 0;                // thread 0's: primes handed over
    std::atomic<std::size_t> released_{0};  // the same, for the other threads: their runs let go
    std::vector<PrimeHeld> held_;
    // With claim_by_first_thread: items thread 0 claimed ahead for the team,
    // in order, and the prime it claims from (count: none left).
    std::mutex claiming_;
    std::deque<std::pair<std::size_t, std::int64_t>> claimed_ahead_;
    std::size_t claim_prime_ = 0;
    const std::size_t keep_ahead_;
};

}  // namespace nimparts::stream_detail
