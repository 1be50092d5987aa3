// The sweep over representations: for each r of the run's set, build the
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

#include "engine/sweep/items.hpp"
#include "work/rep_ranges.hpp"
#include "work/run_types.hpp"
#include "engine/series/series_builder.hpp"
#include "engine/arith/vector_path.hpp"

namespace nimparts {

// row[k] += words[2k] modulo PRIME for k = 0 .. n/2.
void add_even_coefficients(const std::vector<std::uint32_t>& words,
                           std::vector<std::uint32_t>& row, std::int32_t n, std::uint32_t prime);

// One prime of a stream of primes (run_stream): its parameters, what to sweep
// of it and how, and what this process held of it before.
struct StreamPrime {
    RunParams params;  // params.prime: its prime
    RepSet set;        // what to sweep of it: params.set, or what is left of it
    // How each F_r is built: any registered engine (series_builder.hpp); every
    // one leaves the same words.
    SeriesEngine engine = SeriesEngine::passes;
    // The largest items: 1 builds every representation alone, 2 pairs (r, r + M/4),
    // 4, 8 and 16 groups (r + b M/(2g), b < g); lowered to what the engine and M
    // allow (supported_group).
    int group = 2;
    // What the stream starts the prime from: its place in the run (which the
    // stream reports back), and the sums of representations outside set (none:
    // zeros), which what it reports includes.
    PrimeHeld start = {};
    // The items of the set it sweeps (all, or a few classes of representations).
    // What it reports finished is then the items it swept together with the
    // items the filter passes over: each of those belongs to the first swept
    // item after it (the last swept item, past the last one), so that the
    // reports of processes that share the items stay disjoint, and a prefix of
    // the items stays a few ranges. The sums cover what is finished and kept.
    ClassFilter classes = {};
};

struct StreamOptions {
    VectorPath path = VectorPath::scalar;
    // The next item of prime `index`'s set from a counter this process shares
    // with other processes (an MPI job's), called by one thread at a time;
    // empty: the threads share counters of their own. Every process then
    // derives the same items from the same set, and each sums only those it
    // claimed.
    std::function<std::int64_t(std::size_t index)> claim = {};
    // claim may be called from the first thread only (an MPI without
    // MPI_THREAD_SERIALIZED takes calls from the main thread alone): that thread
    // claims for the team, ahead of what the others take, so that none waits for
    // it. Items claimed ahead but not begun when the stream stops are not done:
    // they are missing from what it reports finished.
    bool claim_by_first_thread = false;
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
    std::function<bool(const std::vector<PrimeHeld>& held)> on_round_end;
    // Thread 0, in the primes' order, as soon as every thread has left a prime
    // (no item of it is left to claim, and none in progress): all this process
    // holds of it (its start included). true stops the stream (the round ends
    // at once).
    std::function<bool(PrimeHeld&& done)> on_prime_done;
    // After the stream: how many threads really ran it (OMP_THREAD_LIMIT or a
    // dynamic team may give fewer than asked).
    std::function<void(int threads)> on_team;
    // The stream's prime `index`'s engine run made (true, as its making begins) or let go
    // (false, once nothing holds it), from whichever thread does it: what the
    // stream holds of the engines' tables at any time is what the memory check
    // counts, and this is where it can be watched.
    std::function<void(std::size_t index, bool made)> on_run;
};

struct StreamResult {
    std::int64_t done = 0;       // representations swept, over every prime
    std::size_t handed = 0;      // primes handed to on_prime_done
    std::vector<PrimeHeld> held;  // stopped: what the others hold (as on_round_end)
};

// The items of every prime of `primes` as one stream: threads (and processes,
// through the claim) take them in order, a thread going on to the next prime as
// soon as the one it is in has no item left, so that no thread waits at a
// prime's end. Each thread sums into its own row (rows: one per thread, each
// row_length words, row t by OpenMP thread t in one parallel region of one
// thread per row; they start the first prime, like its start) and adds it into
// the prime's sums when it leaves the prime. Each prime's engine run is made
// ahead, on a thread of its own, while the earlier primes sweep, and let go once
// its prime is handed over. Throws std::bad_alloc if a thread could not
// allocate what it needs (after the region; nothing is then complete).
StreamResult run_stream(const std::vector<StreamPrime>& primes, ThreadSums& rows, const StreamOptions& options,
                        const StreamHooks& hooks);

}  // namespace nimparts
