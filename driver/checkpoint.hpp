// Checkpoints of a long run: the undivided sums of every representation finished
// so far, which ones those are, the run's parameters and a digest over all of it.
// A run given --checkpoint FILE saves one now and then and when told to stop, and
// a run that finds FILE resumes from it, computing only what is missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/rep_ranges.hpp"
#include "engine/run_types.hpp"
#include "engine/sweep.hpp"

namespace nimparts {

inline constexpr const char* checkpoint_format = "nimparts-checkpoint";
inline constexpr int checkpoint_format_version = 1;
// An exact run's checkpoint covers every prime: version 2, with the primes, the
// one being run and the finished ones' sums.
inline constexpr int exact_checkpoint_format_version = 2;

struct Checkpoint {
    std::int32_t n = 0;
    std::uint32_t prime = 0;
    std::int32_t m = 1;
    std::vector<RepRange> ranges;     // the run's representations
    std::vector<RepRange> done;       // sorted, disjoint, within ranges
    std::vector<std::uint32_t> sums;  // n/2 + 1 residues: the undivided sums of `done`
    // An exact run: all its primes (prime is primes[prime_index]) and, for each
    // prime before it, this process's undivided sums over all of `ranges`.
    std::vector<std::uint32_t> primes;
    std::int64_t prime_index = 0;
    std::vector<std::vector<std::uint32_t>> finished;
};

std::string checkpoint_text(const Checkpoint& checkpoint);
// The checkpoint, or why the text is not an intact one.
std::variant<Checkpoint, std::string> parse_checkpoint(const std::string& text);
// What differs between the checkpoint and this run over `set`, or nullopt if it
// belongs to it.
// primes: the run's primes for an exact run, else empty. An exact checkpoint may
// list more primes after these (made when the tool planned more of them).
std::optional<std::string> checkpoint_mismatch(const Checkpoint& checkpoint, const RunParams& params,
                                               const std::vector<RepRange>& set,
                                               const std::vector<std::uint32_t>& primes);



}  // namespace nimparts
