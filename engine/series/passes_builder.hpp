// F_r by the M - 1 in-place passes of strides 1 .. M - 1 (any PRIME), and pairs
// r, r + M/4 as A_r (1 + H_r) with one product by transforms.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/series/passes.hpp"
#include "work/run_types.hpp"
#include "engine/series/series_builder.hpp"
#include "engine/arith/kernels.hpp"

namespace nimparts {

// The product of the factors of the part sizes j < length for each sign pattern
// they can take (r mod length/2), made once per run and shared: every series then
// starts from a copy instead of running the small strides, which are the slowest
// per word (latency chains below 8, store forwarding below 32).
struct PassPrefix {
    std::int32_t length = 0;  // 0: none
    std::vector<std::vector<std::uint32_t>> series;
};
PassPrefix make_pass_prefix(const RunParams& params, const Kernels& kernels, const Modulus& modulus);
std::uint64_t pass_prefix_bytes(const RunParams& params);

// Fills words[0 .. n+7] with F_r (the seven words above n stay zero).
void build_rep_series(std::int32_t r, const RunParams& params, const Kernels& kernels,
                      const Modulus& modulus, std::vector<std::uint32_t>& words,
                      const PassPrefix* prefix = nullptr);
// The same with only the part sizes j < limit.
void build_partial_product(std::int32_t r, const RunParams& params, std::int32_t limit, const Kernels& kernels,
                           const Modulus& modulus, std::vector<std::uint32_t>& words,
                           const PassPrefix* prefix = nullptr);

// Estimated nanoseconds per representation: about N * M word updates.
double passes_cost(const RunParams& params, const Kernels& kernels);

SeriesEngineEntry passes_engine();

}  // namespace nimparts
