// The sweep over representations: for each r of the run's range, build the
// truncated series F_r = prod_{j=1}^{M-1} 1 / (1 - s_r(j) x^j) modulo PRIME in a
// thread-private buffer and add its even coefficients into the thread's row.
//
// s_r(j) is the character of the xor group that ignores bit 0: averaged over the
// M/2 values of r it keeps exactly the multisets of parts whose xor vanishes above
// bit 0, and for even totals bit 0 vanishes by itself. Summed over the whole range,
// the coefficient of x^(2k) is M/2 times the wanted count.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/passes.hpp"
#include "engine/run_types.hpp"
#include "engine/vector_path.hpp"

namespace nimparts {

// Parity of popcount((2r) AND j), with 2r formed in 32 bits: 1 means the pass of
// stride j is a difference pass for representation r.
inline int rep_parity(std::int32_t r, std::int32_t j) {
    const std::uint32_t doubled = 2u * static_cast<std::uint32_t>(r);
    return __builtin_parity(doubled & static_cast<std::uint32_t>(j));
}

// Fills words[0 .. n+7] with F_r (the seven words above n stay zero).
void build_rep_series(std::int32_t r, const RunParams& params, VectorPath path,
                      const LaneModulus& modulus, std::vector<std::uint32_t>& words);

// row[k] += words[2k] modulo PRIME for k = 0 .. n/2.
void add_even_coefficients(const std::vector<std::uint32_t>& words,
                           std::vector<std::uint32_t>& row, std::int32_t n, std::uint32_t prime);

// How each F_r is built: by the M - 1 passes (any PRIME), or through the power-
// series exponential (PRIME > N only). Both leave the same words.
enum class SeriesEngine { passes, exp };

struct SweepOptions {
    VectorPath path = VectorPath::scalar;
    SeriesEngine engine = SeriesEngine::passes;
};

// Adds every representation of [rstart, rend) into the rows of sums, row t by
// OpenMP thread t, in one parallel region with a static contiguous share per
// thread. sums must have at least omp_get_max_threads() rows of row_length(params)
// words. Throws std::bad_alloc after the region if a thread could not allocate its
// work buffer (the rows are then incomplete).
void run_sweep(const RunParams& params, ThreadSums& sums, const SweepOptions& options);
void run_sweep(const RunParams& params, ThreadSums& sums, VectorPath path);  // passes
void run_sweep(const RunParams& params, ThreadSums& sums);

}  // namespace nimparts
