// The power-series exponential modulo a prime PRIME above the series' degree n.
//
// F = exp(L) with L(0) = 0 satisfies n f_n = sum_{i=1..n} w_i f_{n-i}, w_i = i l_i,
// so f can be computed online: a block-relaxed (divide into up to sixteen sub-blocks)
// evaluation in which every sub-block, once known, is transformed once, and each
// later sub-block of its level sums the contributions of all the earlier ones in
// the transform domain and brings them back with one inverse transform. The
// weights' transforms depend only on the level and are made once per series.
// Small blocks are finished directly. The cost is O(n log^2 n / log 16) with small
// constants; all arithmetic is exact.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/arith/kernels.hpp"
#include "engine/arith/modulus.hpp"
#include "engine/transform/series_product.hpp"

namespace nimparts {

// What every series of one run shares, read-only: transform tables, the
// reconstruction constants, the inverses 1..n and the block layout.
// The products of the exponential: exact over the three fixed transform primes
// with a reconstruction modulo PRIME (any PRIME), or modulo PRIME directly when
// PRIME - 1 has the factor 2^k the transforms need (one transform per product
// instead of three, and nothing to reconstruct; a k short of the series' longest
// transform splits the top level further).
enum class ExpTransforms { three_primes, one_prime };

struct ExpPlan {
    Modulus modulus;  // PRIME
    int transform_primes = ntt_prime_count;  // 1: tables[0] is over PRIME itself
    std::int32_t n = 0;  // coefficients 0 .. n
    int top_log = 0;     // the whole series is one block of 2^top_log >= n + 1
    int base_log = 5;    // blocks of 2^base_log are finished directly
    const Kernels* kernels = nullptr;
    NttTableSet tables;
    CrtPlan crt;
    std::vector<std::uint32_t> inverses;  // inverses[i] = 1/i mod prime, 1 <= i <= n; inverses[0] = 1
    std::vector<std::uint64_t> inverse_factors;  // their fraction factors, for the smallest blocks
    std::vector<int> sub_log;             // blocks of 2^b split into blocks of 2^sub_log[b]
};

// The longest series the transforms allow: n + 1 <= 2^exp_max_log coefficients.
inline constexpr int exp_max_log = 26;

// Needs prime > n (every 1..n invertible) and 0 <= n < 2^exp_max_log; for one
// prime also exp1_allows.
ExpPlan make_exp_plan(std::int32_t n, const Modulus& modulus, const Kernels& kernels,
                      ExpTransforms transforms = ExpTransforms::three_primes);

// The log of the longest transform the series of degree n takes where PRIME
// carries any, the shortest longest transform it can do with (more sub-blocks at
// the top level), and whether PRIME itself carries that.
int exp_transform_log(std::int32_t n);
int exp_shortest_transform_log(std::int32_t n);
bool exp1_allows(std::int32_t n, std::uint32_t prime);

// Bytes of one thread's ExpWorkspace for series of degree n, and of the tables a
// plan shares between threads (one_prime: over PRIME's transforms).
std::uint64_t exp_workspace_bytes(std::int32_t n, std::uint32_t prime,
                                  ExpTransforms transforms = ExpTransforms::three_primes);
std::uint64_t exp_plan_bytes(std::int32_t n, std::uint32_t prime, ExpTransforms transforms = ExpTransforms::three_primes);

// One thread's scratch space; reused from series to series.
struct ExpWorkspace {
    struct Level {
        int used_kernels = 0;  // kernels made so far for the current series
        std::vector<std::uint32_t> kernels[ntt_prime_count];  // (k-1) spectra of 2s words
        std::vector<std::uint32_t> sources[ntt_prime_count];  // (k-1) sub-blocks' spectra
    };
    std::vector<Level> levels;                                // by block log
    std::vector<std::uint32_t> sums[ntt_prime_count];         // one target sub-block's spectrum
    std::vector<std::uint32_t> contribution;                  // reconstructed residues
    explicit ExpWorkspace(const ExpPlan& plan);
};

// f[0 .. n] from the weights w[1 .. n] (residues; w[0] is ignored): f_0 = 1 and
// m f_m = sum_{i=1..m} w_i f_{m-i}. f must hold n + 1 words.
void exp_from_weights(const ExpPlan& plan, const std::uint32_t* weights, std::uint32_t* f,
                      ExpWorkspace& workspace);

// exp(L) mod x^(n+1) for L = log_series (log_series[0] must be 0), n = size - 1.
std::vector<std::uint32_t> exp_series(const std::vector<std::uint32_t>& log_series,
                                      const Modulus& modulus, const Kernels& kernels,
                                      ExpTransforms transforms = ExpTransforms::three_primes);

}  // namespace nimparts
