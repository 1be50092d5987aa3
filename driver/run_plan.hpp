// From what the command line asks to the run it means: M, the set of
// representations (a clamped range or a shard), and the engine, chosen or
// checked against what it can do. Memory is checked later, when the threads and
// the processes that share the machine are known.
#pragma once

#include <chrono>
#include <cstdint>
#include <variant>
#include <vector>

#include "driver/command_line.hpp"
#include "engine/run_types.hpp"
#include "engine/series_builder.hpp"

namespace nimparts {

// One prime of a run, with the engine and the largest items it runs on.
struct PrimeJob {
    std::uint32_t prime = 0;
    SeriesEngine engine = SeriesEngine::passes;
    int group = 1;
};

// A run is a list of jobs swept as one stream: one (PRIME) for a plain run; for
// --exact, enough primes for every line's bound and one spare, the fastest kind
// first, each with the engine it runs fastest on. Resolved once, here, from the
// command line alone (no file is read).
struct RunPlan {
    CommandLine line;  // the options, as given; line.out is OUT
    RunParams params;  // M and the representations (prime: the first prime)
    std::vector<PrimeJob> jobs;
    std::vector<std::uint32_t> primes;  // the jobs' primes, in order (the files name them)
    // When the run began, for --time-limit.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // Threads per process, decided once from OpenMP's controls and the system's
    // limits; every step takes this count.
    int threads = 1;
};

std::variant<RunPlan, CommandLineError> plan_run(const CommandLine& line);

}  // namespace nimparts
