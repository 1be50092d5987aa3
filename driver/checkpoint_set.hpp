// Resuming a run whose processes claim items from every checkpoint an earlier
// run left, whatever number of processes made it (one, as a plain nimparts run,
// or any other): each process takes over some of the files, adds their sums
// and their finished items, and records which files it took over, so that one
// still on disk after a crash is not counted twice.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/checkpoint.hpp"
#include "driver/failure.hpp"
#include "driver/output_lock.hpp"
#include "driver/run.hpp"
#include "engine/run_types.hpp"

namespace nimparts {

struct GatheredCheckpoints {
    std::optional<Checkpoint> mine;    // what this process resumes from, if any file was found
    std::vector<RepRange> done_by_all;  // the current prime's finished items, every process's
    bool taken_over = false;           // some file is not this process's own: save at once
    // The finished primes' sums went to the first process: every process saves at
    // once, the first before the others (a file left behind is then covered).
    bool finished_handed_over = false;
    std::vector<std::string> leftovers;  // files to remove once every process has saved
    // The files this process reads, locked until they are removed: no other
    // job takes them over at the same time.
    std::vector<std::unique_ptr<OutputLock>> locks;
};

// Collective. file: the --checkpoint operand; path: this process's own file;
// set: the whole run's representations; primes: an exact run's, else empty.
Result<GatheredCheckpoints> gather_checkpoints(const std::string& file, const std::string& path,
                                               const RunParams& params, const std::vector<RepRange>& set,
                                               const std::vector<std::uint32_t>& primes,
                                               const Distribution& distribution);

}  // namespace nimparts
