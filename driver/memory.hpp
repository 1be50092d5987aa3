// What a run needs in memory, computed before anything is allocated, and what
// the process can really get.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "driver/run_plan.hpp"
#include "work/run_types.hpp"
#include "engine/sweep/sweep.hpp"

namespace nimparts {

// ThreadSums (threads rows of n/2 + 1 words), one work buffer of n + 8 words per
// thread, and for the exponential its per-thread workspace and shared tables.
std::uint64_t run_memory_bytes(const RunParams& params, std::uint64_t threads, SeriesEngine engine,
                               int group);

// What the stream of a run's primes (run_stream) needs at most, on `threads`
// threads: the prime being swept, with the next prime's shared tables made
// beside it, whichever prime that is at its largest.
std::uint64_t stream_memory_bytes(const RunParams& params, const std::vector<PrimeJob>& jobs, std::uint64_t threads);

// The tightest limit on what this process may allocate now, given what it needs
// (needed, for a process with this many threads; shared_needed, for every process
// that shares this machine's memory): the memory available on the machine now, a
// cgroup's memory.max less its usage, and the address-space limit (ulimit -v,
// which thread stacks count against too). nullopt when all fit.
struct MemoryShortfall {
    std::uint64_t needed = 0;  // what was compared with the limit
    std::uint64_t limit = 0;
    std::string what;          // e.g. "this machine has 812.0 MiB available"
    bool per_process = false;  // the limit is this process's own (and counts thread stacks)
};
std::optional<MemoryShortfall> memory_shortfall(std::uint64_t needed, std::uint64_t shared_needed,
                                                std::uint64_t threads);

// "not enough memory: ..." without the "nimparts: " prefix. processes: how many
// share the machine (their needs are summed in shared_needed).
std::string memory_shortfall_message(std::uint64_t needed, std::uint64_t shared_needed, std::uint64_t threads,
                                     int processes, const std::optional<MemoryShortfall>& shortfall);

}  // namespace nimparts
