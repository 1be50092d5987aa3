// What a run needs in memory, computed before anything is allocated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/run_types.hpp"
#include "engine/sweep.hpp"

namespace nimparts {

// ThreadSums (threads rows of n/2 + 1 words), one work buffer of n + 8 words per
// thread, and for the exponential its per-thread workspace and shared tables.
std::uint64_t run_memory_bytes(const RunParams& params, std::uint64_t threads, SeriesEngine engine,
                               bool pairing);

// RAM plus swap, or nullopt when the system does not say.
std::optional<std::uint64_t> machine_memory_bytes();

// "nimparts: not enough memory: ..." without the prefix.
std::string memory_shortfall_message(std::uint64_t needed, std::uint64_t threads,
                                     std::optional<std::uint64_t> available);

}  // namespace nimparts
