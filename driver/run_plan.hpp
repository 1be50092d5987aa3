// From what the command line asks to the run it means: M, the set of
// representations (a clamped range or a shard), and the engine, chosen or
// checked against what it can do. Memory is checked later, when the threads and
// the processes that share the machine are known.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "driver/command_line.hpp"
#include "engine/run_types.hpp"
#include "engine/series_builder.hpp"

namespace nimparts {

// A run computes its sums modulo each of its primes in turn: one prime (PRIME)
// for a plain run; for --exact, enough for every line's bound and one spare,
// the fastest kind first, each with the engine it runs fastest on.
struct RunPlan {
    CommandLine line;  // the options, as given; line.out is OUT
    RunParams params;  // M and the representations (prime: the first prime)
    std::vector<std::uint32_t> primes;
    std::vector<SeriesEngine> engines;  // one per prime
    std::vector<int> groups;            // one per prime: the largest items its sweep builds
    // Threads per process, decided once from OpenMP's controls and the system's
    // limits; every step takes this count.
    int threads = 1;
};

std::variant<RunPlan, CommandLineError> plan_run(const CommandLine& line);

}  // namespace nimparts
