// The stream of primes' work items as the driver drives it: rounds that hold
// exactly the finished representations, the first thread claiming for its
// team, each prime of a stream given what it gives alone, stops at a prime's
// end, at most two primes' engine runs held, and rounds that span two primes.
#include <gtest/gtest.h>

#include <omp.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <thread>
#include <tuple>
#include <vector>

#include "brute_force.hpp"
#include "engine/series/passes_builder.hpp"
#include "engine/series/rep_signs.hpp"
#include "engine/sweep/sweep.hpp"
#include "test_support.hpp"

namespace nimparts {
namespace {

using testing::make_params;
using testing::runnable_paths;
using testing::sweep_values;

TEST(Sweep, RoundsHoldExactlyTheFinishedRepresentations) {
    const RunParams params = make_params(300, 1000003u);  // M = 256, 128 representations
    // Groups of eight (r < 8), of four (r = 24 .. 31), pairs and singles.
    const std::vector<RepRange> work = {{0, 40}, {48, 128}};
    const StreamOptions options{runnable_paths().back()};
    auto column_sums_of = [&](const std::vector<RepRange>& set, const StreamHooks& hooks, int threads,
                              std::int64_t* count) {
        ThreadSums sums = testing::rows_for(params, threads);
        const PrimeHeld held = testing::stream_alone({params, set, SeriesEngine::exp, 8, {}}, sums, options, hooks, count);
        return testing::columns_modulo(params, ThreadSums{held.sums});
    };
    for (int threads : {1, 3, 8}) {
        for (int stop_after : {1, 4, 1000}) {
            StreamHooks hooks;
            std::vector<std::vector<RepRange>> reported;
            std::vector<std::uint64_t> at_stop;
            hooks.round_due = [] { return true; };
            hooks.on_round_end = [&](const std::vector<PrimeHeld>& held) {
                reported.push_back(held.empty() ? std::vector<RepRange>{} : held.front().finished);
                at_stop = held.empty() ? std::vector<std::uint64_t>(row_length(params), 0)
                                       : column_sums(ThreadSums{held.front().sums});
                return static_cast<int>(reported.size()) == stop_after;
            };
            std::int64_t count = 0;
            const auto values = column_sums_of(work, hooks, threads, &count);
            const std::string where = "threads=" + std::to_string(threads) + " stop_after=" + std::to_string(stop_after);
            for (std::size_t k = 1; k < reported.size(); ++k) {
                EXPECT_EQ(intersect_ranges(reported[k], reported[k - 1]), normalized_ranges(reported[k - 1])) << where;
            }
            // Thread 0 may get no item before the others have taken them all: then
            // there is no round to stop at, and the sweep runs to the end.
            const bool stopped = static_cast<int>(reported.size()) == stop_after;
            if (threads == 1) {
                EXPECT_EQ(stopped, stop_after < 1000) << where;
            }
            if (!stopped) {
                EXPECT_EQ(count, representation_total_of(work)) << where;
                EXPECT_EQ(values, column_sums_of(work, StreamHooks{}, 2, nullptr)) << where;
                continue;
            }
            EXPECT_EQ(count, representation_total_of(reported.back())) << where;
            for (auto& value : at_stop) value %= params.prime;
            EXPECT_EQ(at_stop, values) << where;
            EXPECT_EQ(values, column_sums_of(reported.back(), StreamHooks{}, 1, nullptr)) << where;
        }
    }
}

// Two processes sharing one counter whose claims only their first threads may
// make: together they sum the whole work, each exactly what it says it
// finished, also when stopped with items claimed ahead and never begun.
TEST(Sweep, FirstThreadClaimsForTheTeam) {
    const RunParams params = make_params(300, 1000003u);  // M = 256, 128 representations
    const std::vector<RepRange> work = {{0, 40}, {48, 128}};
    auto columns_of = [&](const std::vector<RepRange>& set) {
        ThreadSums sums = testing::rows_for(params, 2);
        const PrimeHeld held =
            testing::stream_alone({params, set, SeriesEngine::exp, 8, {}}, sums, StreamOptions{runnable_paths().back()});
        return testing::columns_modulo(params, ThreadSums{held.sums});
    };
    const auto whole = columns_of(work);
    for (int threads : {1, 3, 8}) {
        for (int stop_after : {2, 1000}) {
            const std::string where = "threads=" + std::to_string(threads) + " stop_after=" + std::to_string(stop_after);
            std::atomic<std::int64_t> counter{0};
            std::atomic<bool> claimed_elsewhere{false};
            StreamOptions options{runnable_paths().back()};
            options.claim_by_first_thread = true;
            options.claim = [&](std::size_t) {
                if (omp_get_thread_num() != 0) claimed_elsewhere = true;
                return counter.fetch_add(1);
            };
            struct Process {
                ThreadSums rows;
                std::vector<RepRange> finished;
                int rounds = 0;
            };
            std::vector<Process> processes(2);
            std::vector<std::thread> running;
            for (Process& process : processes) {
                process.rows = testing::rows_for(params, threads);
                running.emplace_back([&, &process = process] {
                    StreamHooks hooks;
                    hooks.round_due = [] { return true; };
                    hooks.on_round_end = [&](const std::vector<PrimeHeld>&) { return ++process.rounds == stop_after; };
                    PrimeHeld held =
                        testing::stream_alone({params, work, SeriesEngine::exp, 8, {}}, process.rows, options, hooks);
                    process.finished = std::move(held.finished);
                    process.rows = ThreadSums{std::move(held.sums)};
                });
            }
            for (auto& thread : running) thread.join();
            EXPECT_FALSE(claimed_elsewhere) << where;
            EXPECT_TRUE(intersect_ranges(processes[0].finished, processes[1].finished).empty()) << where;
            std::vector<std::uint64_t> sum(whole.size(), 0);
            for (const Process& process : processes) {
                const auto mine = testing::columns_modulo(params, process.rows);
                EXPECT_EQ(mine, columns_of(process.finished)) << where;
                for (std::size_t k = 0; k < sum.size(); ++k) sum[k] = (sum[k] + mine[k]) % params.prime;
            }
            const auto both = merge_ranges(processes[0].finished, processes[1].finished);
            if (stop_after == 1000) {
                EXPECT_EQ(both, normalized_ranges(work)) << where;
                EXPECT_EQ(sum, whole) << where;
            }
        }
    }
}

// A stream of primes (each with its own work, engine and start) gives each
// prime what it gives alone; stopped after any round, each prime's sums are
// exactly those of what it reports finished. Two processes sharing counters
// claimed by their first threads add up to the whole, prime by prime.
TEST(Sweep, StreamOfPrimesGivesEachPrimeWhatItGivesAlone) {
    const VectorPath path = runnable_paths().back();
    std::vector<StreamPrime> primes;
    const std::vector<RepRange> all = {{0, 128}};
    for (auto [prime, engine, work] : {std::tuple{1000003u, SeriesEngine::exp, all},
                                       std::tuple{998244353u, SeriesEngine::passes, std::vector<RepRange>{{3, 70}}},
                                       std::tuple{1000033u, SeriesEngine::exp, std::vector<RepRange>{}},
                                       std::tuple{2147483647u, SeriesEngine::exp, std::vector<RepRange>{{0, 40}, {48, 128}}}}) {
        primes.push_back({make_params(300, prime), work, engine, 8, {}});
    }
    // Two primes sweep only a few classes of representations (r modulo 8 in
    // {1, 2, 5}, and r = 3 modulo 4 of a set of two ranges): what they report
    // finished covers the classes passed over too, their sums only the kept.
    ClassFilter classes{3, {0, 1, 1, 0, 0, 1, 0, 0}};
    primes.push_back({make_params(300, 1000037u), all, SeriesEngine::exp, 8, {}, classes});
    primes.push_back({make_params(300, 1000039u), {{0, 40}, {48, 128}}, SeriesEngine::passes, 2, {},
                      ClassFilter{2, {0, 0, 0, 1}}});
    testing::number_primes(primes);
    auto alone = [&](const StreamPrime& prime, const std::vector<RepRange>& set, bool with_start) {
        ThreadSums sums = testing::rows_for(prime.params, 2);
        std::vector<RepRange> kept;
        for (const RepRange& range : set) {
            for (std::int64_t r = range.begin; r < range.end; ++r) {
                if (prime.classes.keeps(r)) kept.push_back({r, r + 1});
            }
        }
        sums = ThreadSums{testing::stream_alone({prime.params, kept, prime.engine, 1, {}}, sums, StreamOptions{path}).sums};
        if (with_start && !prime.start.sums.empty()) sums.push_back(prime.start.sums);
        return testing::columns_modulo(prime.params, sums);
    };
    // The second prime resumes from the sums of other representations.
    primes[1].start.sums.clear();
    for (auto value : alone(primes[1], {{80, 100}}, false)) primes[1].start.sums.push_back(static_cast<std::uint32_t>(value));
    auto values_of = [](const std::vector<std::uint32_t>& sums) { return std::vector<std::uint64_t>(sums.begin(), sums.end()); };

    for (int threads : {1, 3, 8}) {
        for (int stop_after : {1, 3, 1000}) {
            const std::string where = "threads=" + std::to_string(threads) + " stop_after=" + std::to_string(stop_after);
            std::vector<PrimeHeld> handed;
            int rounds = 0;
            StreamHooks hooks;
            hooks.round_due = [] { return true; };
            hooks.on_round_end = [&](const std::vector<PrimeHeld>&) { return ++rounds == stop_after; };
            hooks.on_prime_done = [&](PrimeHeld&& done) {
                handed.push_back(std::move(done));
                return false;
            };
            ThreadSums rows = testing::rows_for(primes.front().params, threads);
            const StreamResult result = run_stream(primes, rows, StreamOptions{path}, hooks);
            EXPECT_EQ(result.handed, handed.size()) << where;
            for (std::size_t k = 0; k < handed.size(); ++k) {
                EXPECT_EQ(static_cast<std::size_t>(handed[k].prime_index), k) << where;
                EXPECT_EQ(handed[k].finished, normalized_ranges(primes[k].set)) << where << " prime " << k;
                EXPECT_EQ(values_of(handed[k].sums), alone(primes[k], primes[k].set, true)) << where << " prime " << k;
            }
            if (stop_after == 1000) {
                EXPECT_EQ(handed.size(), primes.size()) << where;
            }
            for (const PrimeHeld& held : result.held) {
                EXPECT_GE(static_cast<std::size_t>(held.prime_index), handed.size()) << where;
                EXPECT_EQ(values_of(held.sums), alone(primes[static_cast<std::size_t>(held.prime_index)], held.finished, true))
                    << where << " held prime " << static_cast<std::size_t>(held.prime_index);
            }
        }
    }

    for (int threads : {1, 4}) {
        std::vector<std::atomic<std::int64_t>> counters(primes.size());
        std::atomic<bool> claimed_elsewhere{false};
        StreamOptions options{path};
        options.claim_by_first_thread = true;
        options.claim = [&](std::size_t k) {
            if (omp_get_thread_num() != 0) claimed_elsewhere = true;
            return counters[k].fetch_add(1);
        };
        std::vector<std::vector<PrimeHeld>> handed(2);
        std::vector<std::thread> running;
        std::vector<ThreadSums> rows(2, testing::rows_for(primes.front().params, threads));
        for (int process = 0; process < 2; ++process) {
            running.emplace_back([&, process] {
                StreamHooks hooks;
                hooks.on_prime_done = [&](PrimeHeld&& done) {
                    handed[process].push_back(std::move(done));
                    return false;
                };
                // The start counts once: only the first process has it.
                std::vector<StreamPrime> mine = primes;
                if (process == 1) mine[1].start.sums.clear();
                run_stream(mine, rows[process], options, hooks);
            });
        }
        for (auto& thread : running) thread.join();
        EXPECT_FALSE(claimed_elsewhere) << "threads=" << threads;
        ASSERT_EQ(handed[0].size(), primes.size());
        ASSERT_EQ(handed[1].size(), primes.size());
        for (std::size_t k = 0; k < primes.size(); ++k) {
            const std::uint32_t p = primes[k].params.prime;
            std::vector<std::uint64_t> sum;
            for (std::size_t i = 0; i < handed[0][k].sums.size(); ++i) {
                sum.push_back((std::uint64_t{handed[0][k].sums[i]} + handed[1][k].sums[i]) % p);
            }
            EXPECT_TRUE(intersect_ranges(handed[0][k].finished, handed[1][k].finished).empty()) << k;
            EXPECT_EQ(merge_ranges(handed[0][k].finished, handed[1][k].finished), normalized_ranges(primes[k].set)) << k;
            EXPECT_EQ(sum, alone(primes[k], primes[k].set, true)) << "threads=" << threads << " prime " << k;
        }
    }
}

// What a prime of a stream gives for `set` swept alone, with its start.
std::vector<std::uint64_t> alone_with_start(const StreamPrime& prime, const std::vector<RepRange>& set,
                                            VectorPath path) {
    ThreadSums sums = testing::rows_for(prime.params, 2);
    sums = ThreadSums{testing::stream_alone({prime.params, set, prime.engine, prime.group, {}}, sums, StreamOptions{path}).sums};
    if (!prime.start.sums.empty()) sums.push_back(prime.start.sums);
    return testing::columns_modulo(prime.params, sums);
}

std::vector<std::uint64_t> values_of(const std::vector<std::uint32_t>& sums) {
    return std::vector<std::uint64_t>(sums.begin(), sums.end());
}

// A stop agreed at a prime's end ends the stream there, with no round due to
// end it: after it only the threads already claiming take an item (one each,
// none where the first thread claims for the team), no prime after the next
// one is begun beyond the items threads already held, and nothing is handed
// over but what was done. Every way of claiming, with one thread and more.
TEST(Sweep, StopAtAPrimesEndEndsTheStreamAtOnce) {
    const VectorPath path = runnable_paths().back();
    std::vector<StreamPrime> primes;
    for (std::uint32_t prime : {1000003u, 998244353u, 1000033u, 2147483647u, 1000037u, 1000039u}) {
        primes.push_back({make_params(300, prime), {{0, 128}}, SeriesEngine::exp, 1, {}});  // 128 items each
    }
    testing::number_primes(primes);
    enum class Claims { team_counters, any_thread, first_thread };
    for (Claims claims : {Claims::team_counters, Claims::any_thread, Claims::first_thread}) {
        for (int threads : {1, 3, 8}) {
            for (std::size_t stop_at : {std::size_t{0}, std::size_t{2}}) {
                const std::string where = "claims=" + std::to_string(static_cast<int>(claims)) +
                                          " threads=" + std::to_string(threads) + " stop_at=" + std::to_string(stop_at);
                std::atomic<bool> stopped{false};
                std::atomic<int> late_claims{0};
                std::vector<std::atomic<std::int64_t>> counters(primes.size());
                StreamOptions options{path};
                if (claims != Claims::team_counters) {
                    options.claim_by_first_thread = claims == Claims::first_thread;
                    options.claim = [&](std::size_t k) {
                        const std::int64_t i = counters[k].fetch_add(1);
                        if (stopped && i < 128) ++late_claims;
                        return i;
                    };
                }
                std::vector<PrimeHeld> handed;
                StreamHooks hooks;
                hooks.on_prime_done = [&](PrimeHeld&& done) {
                    if (static_cast<std::size_t>(done.prime_index) == stop_at) stopped = true;
                    handed.push_back(std::move(done));
                    return stopped.load();
                };
                ThreadSums rows = testing::rows_for(primes.front().params, threads);
                const StreamResult result = run_stream(primes, rows, options, hooks);
                ASSERT_EQ(result.handed, handed.size()) << where;
                // The next prime is handed over too only if its last items were
                // all taken before the stop.
                EXPECT_GE(result.handed, stop_at + 1) << where;
                EXPECT_LE(result.handed, stop_at + 2) << where;
                std::int64_t swept = 0;
                for (std::size_t k = 0; k < handed.size(); ++k) {
                    EXPECT_EQ(static_cast<std::size_t>(handed[k].prime_index), k) << where;
                    swept += representation_total_of(handed[k].finished);
                }
                for (const PrimeHeld& held : result.held) {
                    EXPECT_GE(static_cast<std::size_t>(held.prime_index), result.handed) << where;
                    // Threads wait at a prime two ahead of the last handed over with
                    // the item they claimed there, and build it once let in.
                    EXPECT_LE(static_cast<std::size_t>(held.prime_index), stop_at + 2) << where;
                    if (static_cast<std::size_t>(held.prime_index) == stop_at + 2) {
                        EXPECT_LE(representation_total_of(held.finished), threads) << where;
                    }
                    swept += representation_total_of(held.finished);
                }
                EXPECT_EQ(result.done, swept) << where;
                if (claims == Claims::any_thread) {
                    EXPECT_LE(late_claims.load(), threads - 1) << where;
                } else if (claims == Claims::first_thread) {
                    EXPECT_EQ(late_claims.load(), 0) << where;
                }
            }
        }
    }
}

// Each prime's engine run is made ahead while the earlier primes sweep and let
// go once its prime is handed over: never more than two at once, each made
// once, none left at the end, whatever the threads and however many items the
// primes have (fewer than the threads send most of them ahead at once).
TEST(Sweep, StreamHoldsAtMostTwoPrimesRuns) {
    const VectorPath path = runnable_paths().back();
    const std::vector<std::vector<RepRange>> works = {{{0, 128}}, {{5, 6}}, {{7, 9}}, {},        {{0, 3}},
                                                      {{0, 128}}, {{100, 101}}, {{1, 2}}, {{0, 64}}};
    const std::vector<std::uint32_t> moduli = {1000003u, 998244353u, 1000033u, 2147483647u, 1000037u,
                                               1000039u, 1000081u,   1000099u, 1000003u};
    std::vector<StreamPrime> primes;
    for (std::size_t k = 0; k < works.size(); ++k) {
        primes.push_back({make_params(300, moduli[k]), works[k], k % 2 ? SeriesEngine::passes : SeriesEngine::exp,
                          k % 3 ? 8 : 1, {}});
    }
    testing::number_primes(primes);
    for (bool first_thread_claims : {false, true}) {
        for (int threads : {1, 3, 8}) {
            const std::string where = "first_thread_claims=" + std::to_string(first_thread_claims) +
                                      " threads=" + std::to_string(threads);
            std::atomic<int> alive{0}, most{0};
            std::vector<std::atomic<int>> made(primes.size()), let_go(primes.size());
            std::vector<std::atomic<std::int64_t>> counters(primes.size());
            StreamOptions options{path};
            if (first_thread_claims) {
                options.claim_by_first_thread = true;
                options.claim = [&](std::size_t k) { return counters[k].fetch_add(1); };
            }
            std::vector<PrimeHeld> handed;
            StreamHooks hooks;
            hooks.on_run = [&](std::size_t k, bool now_made) {
                if (now_made) {
                    ++made[k];
                    const int count = ++alive;
                    int seen = most.load();
                    while (count > seen && !most.compare_exchange_weak(seen, count)) {
                    }
                } else {
                    ++let_go[k];
                    --alive;
                }
            };
            hooks.on_prime_done = [&](PrimeHeld&& done) {
                handed.push_back(std::move(done));
                return false;
            };
            ThreadSums rows = testing::rows_for(primes.front().params, threads);
            run_stream(primes, rows, options, hooks);
            EXPECT_LE(most.load(), 2) << where;
            EXPECT_EQ(most.load(), 2) << where << ": no run made ahead";
            EXPECT_EQ(alive.load(), 0) << where;
            ASSERT_EQ(handed.size(), primes.size()) << where;
            for (std::size_t k = 0; k < primes.size(); ++k) {
                const int expected = works[k].empty() ? 0 : 1;
                EXPECT_EQ(made[k].load(), expected) << where << " prime " << k;
                EXPECT_EQ(let_go[k].load(), expected) << where << " prime " << k;
                EXPECT_EQ(values_of(handed[k].sums), alone_with_start(primes[k], primes[k].set, path))
                    << where << " prime " << k;
            }
        }
    }
}

// Rounds closed after every item of thread 0, run to the end, over primes of
// few items each, so that rounds close while threads span two primes: at every
// round, each held prime's sums are exactly those of the representations it
// says it finished (its own threads' rows, none of a thread already in the
// next prime), and the primes handed over are whole.
TEST(Sweep, RoundsSpanningTwoPrimesHoldEachPrimesOwnSums) {
    const VectorPath path = runnable_paths().back();
    const std::vector<std::vector<RepRange>> works = {{{0, 13}}, {{20, 27}}, {{3, 23}}, {{50, 55}}, {{0, 9}}, {{90, 101}}};
    const std::vector<std::uint32_t> moduli = {1000003u, 998244353u, 1000033u, 2147483647u, 1000037u, 1000039u};
    std::vector<StreamPrime> primes;
    for (std::size_t k = 0; k < works.size(); ++k) {
        primes.push_back({make_params(300, moduli[k]), works[k], k % 2 ? SeriesEngine::passes : SeriesEngine::exp, 1, {}});
    }
    testing::number_primes(primes);
    // One prime resumes from the sums of other representations.
    for (auto value : alone_with_start(primes[2], {{80, 100}}, path)) primes[2].start.sums.push_back(static_cast<std::uint32_t>(value));
    // Whether a round closes while threads span two primes is up to the
    // scheduler. Thread 0 waits a little before each round's end, between two
    // of its items and still in its prime, so that the others move on into the
    // next prime meanwhile; and the runs go on, each checked in full, until one
    // has closed a round so, on 3, 4 and 6 threads in turn.
    int spanning = 0;
    const int thread_counts[] = {3, 4, 6};
    for (int attempt = 0; attempt < 3 || (spanning == 0 && attempt < 200); ++attempt) {
        const int threads = thread_counts[attempt % 3];
        const std::string where = "threads=" + std::to_string(threads) + " attempt " + std::to_string(attempt);
        std::vector<std::vector<PrimeHeld>> rounds;
        std::vector<PrimeHeld> handed;
        StreamHooks hooks;
        hooks.round_due = [] {
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            return true;
        };
        hooks.on_round_end = [&](const std::vector<PrimeHeld>& held) {
            rounds.push_back(held);
            return false;
        };
        hooks.on_prime_done = [&](PrimeHeld&& done) {
            handed.push_back(std::move(done));
            return false;
        };
        ThreadSums rows = testing::rows_for(primes.front().params, threads);
        run_stream(primes, rows, StreamOptions{path}, hooks);
        ASSERT_EQ(handed.size(), primes.size()) << where;
        for (std::size_t k = 0; k < primes.size(); ++k) {
            EXPECT_EQ(handed[k].finished, normalized_ranges(works[k])) << where << " prime " << k;
            EXPECT_EQ(values_of(handed[k].sums), alone_with_start(primes[k], works[k], path)) << where << " prime " << k;
        }
        for (std::size_t round = 0; round < rounds.size(); ++round) {
            std::size_t begun = 0;
            for (const PrimeHeld& held : rounds[round]) {
                if (!held.finished.empty()) ++begun;
                EXPECT_EQ(values_of(held.sums), alone_with_start(primes[static_cast<std::size_t>(held.prime_index)], held.finished, path))
                    << where << " round " << round << " held prime " << static_cast<std::size_t>(held.prime_index);
            }
            if (begun >= 2) ++spanning;
        }
    }
    // Without it the test would not look at the case it is for.
    EXPECT_GT(spanning, 0) << "no round closed while threads spanned two primes";
}

}  // namespace
}  // namespace nimparts
