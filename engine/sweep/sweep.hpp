// The sweep over representations: for each r of the run's range, build the
// truncated series F_r = prod_{j=1}^{M-1} 1 / (1 - s_r(j) x^j) modulo PRIME in a
// thread-private buffer and add its even coefficients into the thread's row.
//
// s_r(j) is the character of the xor group that ignores bit 0: averaged over the
// M/2 values of r it keeps exactly the multisets of parts whose xor vanishes above
// bit 0, and for even totals bit 0 vanishes by itself. Summed over the whole range,
// the coefficient of x^(2k) is M/2 times the wanted count.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "work/rep_ranges.hpp"
#include "work/run_types.hpp"
#include "engine/series/series_builder.hpp"
#include "engine/arith/vector_path.hpp"

namespace nimparts {

// row[k] += words[2k] modulo PRIME for k = 0 .. n/2.
void add_even_coefficients(const std::vector<std::uint32_t>& words,
                           std::vector<std::uint32_t>& row, std::int32_t n, std::uint32_t prime);

// How each F_r is built: any registered engine (series_builder.hpp); every one
// leaves the same words.
struct SweepOptions {
    VectorPath path = VectorPath::scalar;
    SeriesEngine engine = SeriesEngine::passes;
    // The largest items: 1 builds every representation alone, 2 pairs (r, r + M/4),
    // 4 and 8 groups (r + b M/(2g), b < g); lowered to what the engine and M allow
    // (supported_group).
    int group = 2;
    // The next item of the work for this process, from a counter it shares with
    // other processes (an MPI job's), called by one thread at a time; empty: the
    // threads share a counter of their own. Every process then derives the same
    // items from the same work, and each sums only those it claimed.
    std::function<std::int64_t()> claim = {};
    // claim may be called from the first thread only (an MPI without
    // MPI_THREAD_SERIALIZED takes calls from the main thread alone): that thread
    // claims for the team, ahead of what the others take, so that none waits for
    // it. Items claimed ahead but not begun when the sweep stops are not done:
    // they are missing from what it reports finished.
    bool claim_by_first_thread = false;
};

// Adds every representation of the run's set into the rows of sums, row t by
// OpenMP thread t, in one parallel region of one thread per row (see
// run_sweep_over); the rows are of row_length(params) words. Throws std::bad_alloc after the region if a thread could not allocate its
// work buffer (the rows are then incomplete).
void run_sweep(const RunParams& params, ThreadSums& sums, const SweepOptions& options);
void run_sweep(const RunParams& params, ThreadSums& sums, VectorPath path);  // passes
void run_sweep(const RunParams& params, ThreadSums& sums);

// What a long run watches and controls. The sweep goes through its work items (a
// group, a pair or a single representation) in rounds; between rounds all threads wait, so
// the rows hold exactly the representations finished so far.
struct SweepHooks {
    // Thread 0, after each of its items and while it waits for the others: how many
    // of the work's representations are done.
    std::function<void(std::int64_t done)> on_progress;
    // Thread 0, after each of its items: true ends the round there (the other
    // threads finish the items they hold). Without it the sweep is one round.
    std::function<bool()> round_due;
    // Thread 0 at the end of each round that round_due ended, given the
    // representations of the work this process has finished so far (the items it
    // claimed); true stops the sweep there.
    std::function<bool(const ThreadSums& sums, const std::vector<RepRange>& finished)> on_round_end;
    // Thread 0 once the sweep is over: the representations this process finished.
    std::function<void(const std::vector<RepRange>& finished)> on_end;
    // After the sweep: how many threads really ran it (OMP_THREAD_LIMIT or a
    // dynamic team may give fewer than asked).
    std::function<void(int threads)> on_team;
};

// The sweep over a set of representations (disjoint ranges). Where the members
// of a group of sixteen are in the set they form one item, then of eight, of
// four, then pairs r, r + M/4, as options.group allows; threads claim the items one at a
// time, in order (the larger first), so that none waits for another.
// Returns how many representations were done: all, unless on_round_end stopped it.
// The same failures as run_sweep.
std::int64_t run_sweep_over(const RunParams& params, const std::vector<RepRange>& work, ThreadSums& sums,
                            const SweepOptions& options, const SweepHooks& hooks);

// One prime of a stream of primes (run_stream): its parameters, what to sweep
// of it and how, and the sums to start from.
struct StreamPrime {
    RunParams params;  // params.prime: its prime
    std::vector<RepRange> work;
    SeriesEngine engine = SeriesEngine::passes;
    int group = 2;  // the largest items, as SweepOptions::group
    std::vector<std::uint32_t> start;  // row_length(params) residues, or empty for zeros
    // The items of work it sweeps (all, or a few classes of representations).
    // What it reports finished is then the items it swept together with the
    // items the filter passes over: each of those belongs to the first swept
    // item after it (the last swept item, past the last one), so that the
    // reports of processes that share the items stay disjoint, and a prefix of
    // the items stays a few ranges. The sums cover what is finished and kept.
    ClassFilter classes = {};
};

struct StreamOptions {
    VectorPath path = VectorPath::scalar;
    // The next item of prime `index`'s work from a counter this process shares
    // with others (SweepOptions::claim); empty: the team's own counters.
    std::function<std::int64_t(std::size_t index)> claim = {};
    bool claim_by_first_thread = false;  // as SweepOptions
};

// What this process holds of one prime of a stream: its sums (start included)
// and the representations they cover.
struct PrimeProgress {
    std::size_t index = 0;
    std::vector<std::uint32_t> sums;
    std::vector<RepRange> finished;
};

struct StreamHooks {
    // Thread 0, after each of its items and while it waits: representations done
    // in this stream, over every prime.
    std::function<void(std::int64_t done)> on_progress;
    // Thread 0, after each of its items: true ends the round there.
    std::function<bool()> round_due;
    // Thread 0 at the end of each round round_due ended, every thread stopped:
    // what the primes not yet handed over hold (those with anything); true
    // stops the stream there.
    std::function<bool(const std::vector<PrimeProgress>& held)> on_round_end;
    // Thread 0, in the primes' order, as soon as every thread has left a prime
    // (no item of it is left to claim, and none in progress): all this process
    // summed of it. true stops the stream (the round ends at once).
    std::function<bool(PrimeProgress&& done)> on_prime_done;
    std::function<void(int threads)> on_team;  // as SweepHooks
    // Prime `index`'s engine run made (true, as its making begins) or let go
    // (false, once nothing holds it), from whichever thread does it: what the
    // stream holds of the engines' tables at any time is what the memory check
    // counts, and this is where it can be watched.
    std::function<void(std::size_t index, bool made)> on_run;
};

struct StreamResult {
    std::int64_t done = 0;       // representations swept, over every prime
    std::size_t handed = 0;      // primes handed to on_prime_done
    std::vector<PrimeProgress> held;  // stopped: what the others hold (as on_round_end)
};

// The items of every prime of `primes` as one stream: threads (and processes,
// through the claim) take them in order, a thread going on to the next prime as
// soon as the one it is in has no item left, so that no thread waits at a
// prime's end. Each thread sums into its own row (rows: one per thread, as
// run_sweep_over; they start the first prime, like its start) and adds it into
// the prime's sums when it leaves the prime. Each prime's engine run is made
// ahead, on a thread of its own, while the earlier primes sweep, and let go once
// its prime is handed over. Throws std::bad_alloc if a thread could not
// allocate what it needs (after the region; nothing is then complete).
StreamResult run_stream(const std::vector<StreamPrime>& primes, ThreadSums& rows, const StreamOptions& options,
                        const StreamHooks& hooks);

// The items of a set, largest first: for each item size g (16, 8, 4, 2, then 1) the
// r whose item r + b M/(2g), b < g, is in the set and not in a larger item.
struct WorkItems {
    struct Level {
        int size = 1;
        std::int64_t step = 0;  // M/(2 size); 0 for single representations
        std::vector<RepRange> starts;
    };
    std::vector<Level> levels;
    std::int64_t count() const;  // items
    const std::vector<RepRange>& starts_of(int size) const;  // empty if no such level
};
// Items of at most `group` representations (1, 2, 4, 8 or 16; lowered to what M allows).
WorkItems split_into_items(const RunParams& params, const std::vector<RepRange>& work, int group);
// The representations of the first `count` items (the larger items first).
std::vector<RepRange> representations_of_leading_items(const WorkItems& items, std::int64_t count);
// Share `part` of `parts` near-equal contiguous shares of the items of a set,
// keeping every item (of at most `group` representations) in one share, as a
// set of representations.
std::vector<RepRange> share_of_set(const RunParams& params, const std::vector<RepRange>& set, int group,
                                   int part, int parts);
// Shard k of s (1 <= k <= s <= M/(2 group)) in the layout of items of `group`
// (2, 4 or 8) representations: the k-th of s near-equal blocks [a, b) of
// [0, M/(2 group)) with its translates by multiples of M/(2 group).
std::vector<RepRange> shard_set(std::int32_t m, std::int64_t k, std::int64_t s, int group);



}  // namespace nimparts
