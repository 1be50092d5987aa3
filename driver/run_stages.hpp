// What the stages of a run hand each other, and the agreement of the processes
// after each stage.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/checkpoint.hpp"
#include "driver/failure.hpp"
#include "driver/memory.hpp"
#include "driver/run.hpp"
#include "engine/run_types.hpp"

namespace nimparts {

// The stage's own failure where it arose; elsewhere the agreed status, silent.
template <class Value>
Result<Value> agreed(const Distribution& distribution, Result<Value> result) {
    const Failure* failure = std::get_if<Failure>(&result);
    const int worst = distribution.agree(failure ? failure->status : exit_success);
    if (worst == exit_success || failure) return result;
    return silent(worst);
}

inline Step agreed(const Distribution& distribution, Step step) {
    const int worst = distribution.agree(step ? step->status : exit_success);
    if (worst == exit_success || step) return step;
    return silent(worst);
}

inline std::vector<std::uint32_t> exact_primes(const RunPlan& plan) {
    return plan.line.exact ? plan.primes : std::vector<std::uint32_t>{};
}

// This process's share, and what its checkpoint already holds.
struct Share {
    RunParams params;           // the plan's, or an earlier release's layout of pairs
    std::vector<RepRange> set;  // this process's representations (every process's, claiming)
    std::unique_ptr<CheckpointFile> checkpoint;  // with --checkpoint
    std::optional<Checkpoint> resumed;
    bool claiming = false;                // items claimed from the processes' shared counters
    std::vector<RepRange> done_by_all;    // claiming: what every process's checkpoint holds
};

struct MemoryNeed {
    std::uint64_t needed = 0;       // this process
    std::uint64_t node_needed = 0;  // the processes on this machine
};

// Not enough memory, said by the first process on this machine.
Failure out_of_memory(const RunPlan& plan, const Distribution& distribution, const MemoryNeed& need,
                      const std::optional<MemoryShortfall>& why);

struct Sums {
    // A plain run: the column sums, reduced over the processes to the first.
    std::vector<std::uint64_t> columns;
    // An exact run, every process: its own undivided sums modulo each prime,
    // reduced over the processes only at the end; the first reduced_primes are
    // reduced already (on the first process, none on the others).
    std::vector<std::vector<std::uint32_t>> per_prime;
    std::size_t reduced_primes = 0;
    int team = 1;   // the threads that really ran the sweep
    double t0 = 0;  // when the first sweep began
    std::optional<Checkpoint> complete;  // with --checkpoint: everything, ready to save
};

// Each prime's sweep in turn (one for a plain run), with the status line and
// the checkpoint's saves; stopped by a signal, every process saves and says so.
Result<Sums> sweep_primes(const RunPlan& plan, const Distribution& distribution, const Share& share,
                          const MemoryNeed& need);

}  // namespace nimparts
