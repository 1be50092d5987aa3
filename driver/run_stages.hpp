// What the stages of a run hand each other, and the agreement of the processes
// after each stage.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/checkpoint.hpp"
#include "io/failure.hpp"
#include "driver/memory.hpp"
#include "io/output_lock.hpp"
#include "driver/run.hpp"
#include "io/manifest.hpp"
#include "io/result_writer.hpp"
#include "work/run_types.hpp"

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

// This process's part of the run, and where an earlier run left it.
struct Share {
    RunParams params;  // params.set: the whole run's representations
    std::unique_ptr<CheckpointFile> checkpoint;  // with --checkpoint
    // Per prime: its file is there (the prime is finished), and the first
    // process's copy of its lines.
    std::vector<bool> has_file;
    std::vector<std::vector<std::uint32_t>> file_lines;
    std::optional<Checkpoint> resumed;                // this process's start in the others
    std::vector<std::vector<RepRange>> finished_by_all;  // per prime: what every process's files hold of it
    // The files taken over, locked until they are removed: no other job takes
    // them over at the same time.
    std::vector<std::unique_ptr<OutputLock>> locks;
};

// Collective: this process's part of the run, resumed from what an earlier one
// left (with --checkpoint); see run_state.cpp.
Result<Share> resume_share(const RunPlan& plan, const Distribution& distribution);

struct MemoryNeed {
    std::uint64_t needed = 0;       // this process
    std::uint64_t node_needed = 0;  // the processes on this machine
};

// Not enough memory, said by the first process on this machine.
Failure out_of_memory(const RunPlan& plan, const Distribution& distribution, const MemoryNeed& need,
                      const std::optional<MemoryShortfall>& why);

struct Sums {
    // The first process: each prime's lines (residues, normalized for a full
    // run), in the order of the plan's primes.
    std::vector<std::vector<std::uint32_t>> lines;
    int team = 1;   // the threads that really ran the sweep
    double t0 = 0;  // when the first sweep began
    // With --checkpoint, the first process: why a finished prime's file could not
    // be written; such a prime stays in the checkpoints, complete, and
    // checkpoints_kept says whether every process's last save succeeded.
    Step prime_file_error;
    bool checkpoints_kept = false;
};

// The manifest of a result over the run's set made by `jobs`: OUT (every job;
// the caller marks an exact run's) or a finished prime's file (its one job).
Manifest manifest_of(const Distribution& distribution, const Share& share, int team, const std::vector<PrimeJob>& jobs,
                     const WrittenResult& written);

// Each prime's sweep in turn (one for a plain run), with the status line, the
// checkpoint's saves and each finished prime's file; stopped by a signal, every
// process saves and says so.
Result<Sums> sweep_primes(const RunPlan& plan, const Distribution& distribution, const Share& share,
                          const MemoryNeed& need);

}  // namespace nimparts
