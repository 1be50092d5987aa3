// From sums to a result file's values, the same for both tools: each sum reduced
// once modulo its prime and, for a set that covers every representation,
// divided by M/2 (multiplied by its inverse); and the summary line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "work/run_types.hpp"

namespace nimparts {

// sums[k] reduced modulo prime, then multiplied by the inverse of divisor
// (M/2 for a full run, 1 for undivided partial sums).
std::vector<std::uint32_t> normalized_residues(const std::vector<std::uint64_t>& sums, std::uint32_t prime,
                                               std::uint64_t divisor);

// What a run's lines are divided by: M/2 for a full run, else 1.
std::uint64_t line_divisor(const RunParams& params);

// "N=.. M=.. reps=REPS elapsed=S" on standard error, S the run's time as its
// manifest records it; REPS the representations as the run was asked for them.
void print_summary(const RunParams& params, const std::string& reps, double elapsed);

}  // namespace nimparts
