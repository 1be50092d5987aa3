// The exponential's smallest blocks, finished coefficient by coefficient: a
// block of up to 64 coefficients whose words hold, on entry, the contributions
// of everything before the block, and on return the coefficients themselves.
// This is the one serial chain of the exponential, so it is built to keep the
// chain short and the work beside it in vector lanes.
#pragma once

#include <cstdint>

#include "engine/modular.hpp"
#include "engine/montgomery.hpp"
#include "engine/vector_path.hpp"

namespace nimparts {

inline constexpr int base_block_capacity = 64;

// f[start .. start+count) from m f_m = sum_{i=1..m} w_i f_(m-i), with f_0 = 1,
// weights[i] = w_i and inverses[m] = 1/m mod the prime; count is at most
// base_block_capacity. The f words below start are not read: their share is
// already in the block's words.
void finish_base_block(std::uint32_t* f, std::int64_t start, int count, const std::uint32_t* weights,
                       const std::uint32_t* inverses, const Modulus& modulus, const Montgomery& montgomery,
                       VectorPath path);

// f[m] for m in [from, last] from m f_m = sum_{i=1..m} w_i f_(m-i), over
// coefficients all known by then: the short last block of a series, whose own
// transform level would cost more.
void finish_by_sums(std::uint32_t* f, std::int64_t from, std::int64_t last, const std::uint32_t* weights,
                    const std::uint32_t* inverses, const Modulus& modulus, VectorPath path);

}  // namespace nimparts
