// Number-theoretic transforms over three fixed word-size primes, the basis of
// exact series products modulo any prime below 2^31: a product of two series with
// residues below 2^31 and length up to 2^22 has coefficients below 2^84, under the
// product of the three primes (about 2^88), so the three transforms and a Chinese
// remainder step give it exactly.
//
// Forward transforms are decimation in frequency from natural order to bit-reversed
// order, inverse transforms decimation in time back to natural order, so no
// permutation is ever needed between them. Data is in ordinary form; twiddles are in
// Montgomery form. The inverse leaves the result multiplied by the length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/arith/modulus.hpp"
#include "engine/arith/montgomery.hpp"
#include "engine/arith/kernels.hpp"
#include "engine/transform/ntt_kernels.hpp"

namespace nimparts {

inline constexpr int ntt_prime_count = 3;
inline constexpr std::uint32_t ntt_moduli[ntt_prime_count] = {998244353u, 754974721u, 469762049u};
inline constexpr std::uint32_t ntt_generators[ntt_prime_count] = {3u, 11u, 3u};
// 998244353 - 1 = 119 * 2^23 limits the transform length.
inline constexpr int ntt_max_log = 23;

// mont is the Montgomery form of the transform's prime: one of the fixed
// ntt_moduli, or (make_ntt_tables_for) PRIME itself for the one-prime
// exponential, whose plan holds PRIME's Modulus beside it.
struct NttTables {
    Montgomery mont;
    int max_log = 0;
    // forward[len + j] = w^j (Montgomery form) for w of order 2 len, len = 1, 2, 4, ...
    std::vector<std::uint32_t> forward;
    std::vector<std::uint32_t> inverse;  // the same for w^-1
    // The twiddles of the levels the vector kernels keep in registers, repeated
    // across sixteen lanes: row i, for half-length h = 16 >> i, holds w^(k % h)
    // in lane k (rows whose h the tables do not reach are zero).
    static constexpr int lane_rows = 5;
    std::vector<std::uint32_t> forward_lanes;  // lane_rows * 16 words
    std::vector<std::uint32_t> inverse_lanes;
};

// Tables for transforms of length up to 2^max_log over ntt_moduli[prime_index].
NttTables make_ntt_tables(int prime_index, int max_log);

// The largest k with 2^k dividing prime - 1: transforms over prime reach 2^k.
int ntt_two_adicity(std::uint32_t prime);
// Tables over PRIME itself (its Modulus), for PRIME with 2^max_log dividing PRIME - 1.
NttTables make_ntt_tables_for(const Modulus& modulus, int max_log);

// In place, length 2^log_len; values below the modulus in and out, by the
// kernels of the run's path; every path gives the same words. The pointwise
// steps of products are the widest width's (ntt_kernels.hpp).
void ntt_forward(std::uint32_t* a, int log_len, const NttTables& tables, const Kernels& kernels);
void ntt_inverse(std::uint32_t* a, int log_len, const NttTables& tables, const Kernels& kernels);

// out[i] = sum over t < terms of a[t len + i] * b[(terms - 1 - t) len + i] / 2^32
// (mod the modulus), for terms >= 1 and residues a: the earlier sources against
// the kernels that carry each to one target, summed in the transform domain.
inline void pointwise_mul_sum_rows(std::uint32_t* out, const std::uint32_t* a, const std::uint32_t* b, std::size_t len,
                                   std::size_t terms, const Montgomery& mont, const Kernels& kernels) {
    kernels.transforms[0]->mul_sum_rows(out, a, b, len, terms, mont);
}
// out[i] = a[i] * b[i] / 2^32 (mod the modulus); out may be a.
inline void pointwise_mul(std::uint32_t* out, const std::uint32_t* a, const std::uint32_t* b, std::size_t len,
                          const Montgomery& mont, const Kernels& kernels) {
    kernels.transforms[0]->mul(out, a, b, len, mont);
}
// a[i] = a[i] * factor / 2^32 (mod the modulus), for factor below the modulus.
inline void pointwise_scale(std::uint32_t* a, std::size_t len, std::uint32_t factor, const Montgomery& mont,
                            const Kernels& kernels) {
    kernels.transforms[0]->scale(a, len, factor, mont);
}
// a[i] = a[i] + b[i] mod PRIME.
inline void add_residues(std::uint32_t* a, const std::uint32_t* b, std::size_t len, const Modulus& modulus,
                         const Kernels& kernels) {
    kernels.transforms[0]->add_residues(a, b, len, modulus);
}
// Reduces words below 2^31 modulo the transform's modulus.
inline void reduce_below(std::uint32_t* out, const std::uint32_t* in, std::size_t len, const Montgomery& mont,
                         const Kernels& kernels) {
    kernels.transforms[0]->reduce(out, in, len, mont);
}

}  // namespace nimparts
