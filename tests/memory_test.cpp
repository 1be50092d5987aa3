// The memory check's figures against what the computation really holds.
#include <gtest/gtest.h>

#include <omp.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "driver/memory.hpp"
#include "engine/sweep/sweep.hpp"
#include "engine/arith/vector_path.hpp"

namespace {

using nimparts::PrimeJob;
using nimparts::SeriesEngine;

// The figure the memory check takes for a stream of primes covers what the
// stream holds at every moment, watched through its engine runs: the first
// prime not yet handed over (being swept: its threads' rows, buffers and
// workspaces, and its tables) with the tables of every other run made beside
// it. Streams of one engine, and of several.
TEST(Memory, StreamNeedCoversTheRunsHeldAtOnce) {
    const nimparts::RunParams params = nimparts::full_run_params(2000, 1000003u);
    const std::vector<std::uint32_t> primes = {1000003u, 998244353u, 1000033u, 2147483647u, 1000037u};
    struct Case {
        const char* what;
        std::vector<std::pair<SeriesEngine, int>> jobs;  // engine and group of each prime in turn
    };
    const std::vector<Case> cases = {
        {"the exponential in groups of eight", std::vector<std::pair<SeriesEngine, int>>(5, {SeriesEngine::exp, 8})},
        {"the passes in pairs", std::vector<std::pair<SeriesEngine, int>>(5, {SeriesEngine::passes, 2})},
        {"the exponential alone", std::vector<std::pair<SeriesEngine, int>>(5, {SeriesEngine::exp, 1})},
    };
    const int threads = 3;
    for (const Case& c : cases) {
        std::vector<PrimeJob> jobs;
        std::vector<nimparts::StreamPrime> stream;
        for (std::size_t k = 0; k < c.jobs.size(); ++k) {
            jobs.push_back({primes[k], c.jobs[k].first, c.jobs[k].second});
            nimparts::RunParams with_prime = params;
            with_prime.prime = primes[k];
            stream.push_back({with_prime, with_prime.set, c.jobs[k].first, c.jobs[k].second, {}});
        }
        const std::uint64_t counted = nimparts::stream_memory_bytes(params, jobs, threads);
        std::mutex watching;
        std::set<std::size_t> alive;
        std::uint64_t held_most = 0;
        std::size_t most_at_once = 0;
        nimparts::StreamHooks hooks;
        hooks.on_run = [&](std::size_t k, bool made) {
            const std::lock_guard<std::mutex> one_at_a_time(watching);
            if (!made) {
                alive.erase(k);
                return;
            }
            alive.insert(k);
            most_at_once = std::max(most_at_once, alive.size());
            const std::size_t swept = *alive.begin();
            auto group_of = [&](std::size_t j) {
                return nimparts::supported_group(stream[j].params, stream[j].engine, stream[j].group);
            };
            std::uint64_t bytes = nimparts::run_memory_bytes(stream[swept].params, threads, stream[swept].engine,
                                                             stream[swept].group);
            for (std::size_t j : alive) {
                if (j != swept) bytes += nimparts::series_engine(stream[j].engine).shared_bytes(stream[j].params, group_of(j));
            }
            held_most = std::max(held_most, bytes);
        };
        hooks.on_prime_done = [](nimparts::PrimeHeld&&) { return false; };
        omp_set_num_threads(threads);
        nimparts::ThreadSums rows(threads, std::vector<std::uint32_t>(nimparts::row_length(params), 0u));
        nimparts::run_stream(stream, rows, nimparts::StreamOptions{nimparts::default_vector_path()}, hooks);
        EXPECT_EQ(most_at_once, 2u) << c.what << ": the next prime's run is made beside the one swept";
        EXPECT_GE(counted, held_most) << c.what;
    }
}

}  // namespace
