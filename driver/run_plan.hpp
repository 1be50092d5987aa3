// From what the command line asks to the run it means: M, the set of
// representations (a clamped range or a shard), and the engine, chosen or
// checked against what it can do. Memory is checked later, when the threads and
// the processes that share the machine are known.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <cstdint>
#include <variant>
#include <vector>

#include "driver/command_line.hpp"
#include "work/run_types.hpp"
#include "engine/series/series_builder.hpp"
#include "exact/class_plan.hpp"

namespace nimparts {

// One prime of a run, with the engine and the largest items it runs on.
struct PrimeJob {
    std::uint32_t prime = 0;
    SeriesEngine engine = SeriesEngine::passes;
    int group = 1;
    // 0: every representation of the set; t >= 1: only those of tier t of the
    // exact run's classes (its undivided sums), which `classes` keeps.
    int tier = 0;
    ClassFilter classes = {};
    std::vector<std::pair<int, std::int64_t>> class_list = {};  // the tier's classes, [low bits, residue]
};

// A run is a list of jobs swept as one stream: one (PRIME) for a plain run; for
// --exact, enough primes for every line's bound and one spare, the fastest kind
// first, each with the engine it runs fastest on, and where classes of
// representations pay (exact/class_plan.hpp), for each prime one job for each
// tier that needs it. Resolved once, here, from the command line alone (no
// file is read).
struct RunPlan {
    CommandLine line;  // the options, as given; line.out is OUT
    RunParams params;  // M and the representations (prime: the first prime)
    std::vector<PrimeJob> jobs;
    // --exact: the tiers of classes the jobs sweep (none: every job sweeps the
    // whole set, and full runs' lines are counts).
    exact::ClassPlan classes;
    // When the run began, for --time-limit.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // Threads per process, decided once from OpenMP's controls and the system's
    // limits; every step takes this count.
    int threads = 1;
};

// make_bits makes the classes' bounds of an exact run's plan (nimparts-mpi
// shares them out over its processes).
Result<RunPlan> plan_run(const CommandLine& line, const exact::ClassBitsMaker& make_bits = exact::class_bits_here);

// The primes of an exact run over params' set every representation of which is
// swept modulo each (--every-prime): p(N)'s bound and one spare.
std::vector<std::uint32_t> exact_run_primes(const RunParams& params);

// The jobs' primes, in order, as the files name them.
inline std::vector<std::uint32_t> job_primes(const RunPlan& plan) {
    std::vector<std::uint32_t> primes;
    for (const PrimeJob& job : plan.jobs) primes.push_back(job.prime);
    return primes;
}

// RSTART and REND clamped to the representations that exist, [0, count) (the
// range may come out empty or inverted).
inline std::pair<std::int32_t, std::int32_t> clamped_range(const CommandLine& line, std::int32_t count) {
    return {std::max<std::int32_t>(line.rstart.value_or(0), 0), std::min<std::int32_t>(line.rend.value_or(count), count)};
}

// Each job's tier, as the checkpoints record it: empty when no job has one.
inline std::vector<int> job_tiers(const RunPlan& plan) {
    std::vector<int> tiers;
    for (const PrimeJob& job : plan.jobs) tiers.push_back(job.tier);
    if (std::all_of(tiers.begin(), tiers.end(), [](int t) { return t == 0; })) tiers.clear();
    return tiers;
}

// Each tier's classes as the checkpoints record them (at tier - 1).
inline std::vector<std::vector<std::pair<int, std::int64_t>>> tier_classes(const RunPlan& plan) {
    std::vector<std::vector<std::pair<int, std::int64_t>>> classes;
    for (const PrimeJob& job : plan.jobs) {
        if (job.tier < 1) continue;
        if (classes.size() < static_cast<std::size_t>(job.tier)) classes.resize(static_cast<std::size_t>(job.tier));
        classes[static_cast<std::size_t>(job.tier) - 1] = job.class_list;
    }
    return classes;
}

// A job's file beside the checkpoint FILE (FILE.prime-P, or with its tier).
std::string job_file_path(const RunPlan& plan, std::size_t k);

}  // namespace nimparts
