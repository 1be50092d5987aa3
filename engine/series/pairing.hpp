// Representations r and r + Q, Q = M/4, built together. Their signs agree on part
// sizes below M/2 and are opposite on [M/2, M); since N < 2M a partition of a total
// up to N has at most three parts of M/2 or more, and the odd counts cancel in the
// sum of the two series:
//
//   F_r + F_(r+Q) = 2 A_r (1 + H_r)  (mod x^(N+1)),
//
// A_r = prod_{j < M/2} 1 / (1 - s_r(j) x^j), H_r = sum_{M/2 <= j1 <= j2 < M}
// s_r(j1) s_r(j2) x^(j1+j2) = (h_r^2 + sum_j x^(2j)) / 2, h_r = sum_{M/2 <= j < M}
// s_r(j) x^j. H_r starts at x^M, so log(1 + H_r) = H_r and the pair is also
// 2 exp(log A_r + H_r). Either way one series of half the part sizes does the work
// of two.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/transform/ntt.hpp"
#include "work/run_types.hpp"
#include "engine/arith/kernels.hpp"
#include "engine/arith/modulus.hpp"

namespace nimparts {

// Pairs need Q >= 1, and transforms long enough for h_r^2 and A_r H_r.
bool pairing_supported(const RunParams& params);

// What every pair of one run shares: transforms for h_r^2 over the first
// transform prime (its coefficients are small integers).
struct PairTables {
    NttTables square;  // length M: h_r has M/2 terms
    const Kernels* kernels = nullptr;
};
PairTables make_pair_tables(const RunParams& params, const Kernels& kernels);

struct PairScratch {
    std::vector<std::uint32_t> square;    // M words
    std::vector<std::uint32_t> h_series;  // H_r at n = M .. N; n + 1 words
    std::vector<std::int64_t> integers;   // h_r^2, exact
};

// Bytes one thread's PairScratch may reach, and the bytes of the shared tables.
std::uint64_t pair_thread_bytes(const RunParams& params);
std::uint64_t pair_shared_bytes(const RunParams& params);

// The first `needed` coefficients of the square of h(x) = sum_{i < count}
// s_r(from + i) x^i, as exact integers (each of magnitude below count): summed
// directly when few are needed, else by one transform of length 2 count over the
// first transform prime (tables of that length). buffer is scratch.
void square_of_signs(std::int32_t r, std::int64_t from, std::int64_t count, std::int64_t needed,
                     const NttTables& tables, const Kernels& kernels, std::vector<std::uint32_t>& buffer,
                     std::vector<std::int64_t>& square);

// H_r modulo PRIME at n = M .. N into h_series (which holds N + 1 words; those
// below M, where H_r is zero, are left as they were).
void pair_correction(std::int32_t r, const RunParams& params, const Modulus& modulus, const PairTables& tables,
                     PairScratch& scratch);

}  // namespace nimparts
