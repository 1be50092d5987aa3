// Groups of g = 4, 8 or 16 representations built together as one exponential:
// r + b M/(2g), b < g, for r < M/(2g). With V = M/g the characters are
// c = 2r + bV, and a part j = u + hV (u < V) has the sign s_r(u)
// (-1)^popcount(b AND h): the parts below V (class 0) have the same sign in all
// g series, and class h has its sign flipped for the b whose popcount(b AND h)
// is odd. Summing over b keeps only the products whose classes of odd count xor
// to zero, so with E_h, O_h the parts of the class-h product with an even and an
// odd number of factors, and P_r the product over class 0,
//
//   sum_b F = g P_r sum_(S: xor S = 0) prod_(h in S) O_h prod_(h not in S) E_h.
//
// Splitting the log of the class-h product into its terms of even and odd
// order k (Gamma_h, free of signs, and Lambda_h) gives E_h = e^Gamma_h cosh
// Lambda_h and O_h = e^Gamma_h sinh Lambda_h, so the group is
//
//   g exp(log P_r + sum_h Gamma_h + T),
//   T = sum_h log cosh Lambda_h + log sum_(S: xor S = 0) prod_(h in S) tanh Lambda_h,
//
// one exponential whose weights are the divisor sums of the parts below V, the
// even-order divisors of the classes (shared by every r, group_divisor_sums) and
// n T_n. Since 2r < V, class h's signs are x^(hV) C(x) with
// C(x) = sum_(u<V) s_r(u) x^u = prod_bits (1 + e_bit x^(2^bit)), and since N < 2M
// T is a short sum of terms q x^(mV) prod_k C(x^k)^(e_k), m < 2g (expanded by
// engine/series/group_terms.py into group_terms.hpp): each a product of a few sparse
// factors, no transform (grouping.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/arith/kernels.hpp"
#include "engine/arith/modulus.hpp"
#include "work/run_types.hpp"

namespace nimparts {

// A group of `size` (4, 8 or 16) needs M/(2 size) >= 1.
bool grouping_supported(const RunParams& params, int size);

// sums[n] = the sum of the divisors j < V = M/size of n, plus the divisors j in
// [V, M) of n with n/j even, modulo PRIME, for n = 0 .. N.
std::vector<std::uint32_t> group_divisor_sums(const RunParams& params, const Modulus& modulus, int size);

// What every group of one size and run shares: the terms of T that reach x^N,
// by product (each product made once, then added at every offset it has).
struct GroupTables {
    int size = 4;
    std::int64_t v = 1;  // M / size
    const Kernels* kernels = nullptr;
    Modulus modulus;  // PRIME
    int bits = 0;  // log2(V): C has one factor per bit
    struct Term {
        std::int64_t offset;        // m: the term is q x^(mV) times the product
        std::uint32_t coefficient;  // q modulo PRIME
        std::uint32_t shoup;        // floor(coefficient 2^32 / PRIME)
    };
    struct Product {
        std::vector<int> factors;  // C(x^k) for each k
        std::vector<Term> terms;
    };
    std::vector<Product> products;
    std::int64_t first = 0;           // the lowest offset m V of these terms
    // For n = first .. N, the fraction factor (fraction_product) of n.
    std::vector<std::uint64_t> weight_factors;
};
GroupTables make_group_tables(const RunParams& params, const Modulus& modulus, const Kernels& kernels, int size);

// The top series' kernels of one width: the factor passes of a character
// product (one factor 1 + e x^shift, or the two of one bit, in place from the
// top down), the exact passes of C^2, the half products n C^2 / 2 added to the
// weights, and the sums out += c in of the terms, by Shoup products.
struct GroupKernels {
    void (*factor_pass)(std::uint32_t* a, std::int64_t shift, std::int64_t degree, bool negative,
                        const Modulus& modulus);
    void (*factor_pair_pass)(std::uint32_t* a, std::int64_t s1, std::int64_t s2, std::int64_t degree, bool negative,
                             const Modulus& modulus);
    std::int32_t* (*square_passes)(std::int32_t r, int bits, std::int64_t len, std::int32_t* from, std::int32_t* to);
    void (*add_half_products)(std::uint32_t* weights, std::int64_t first, const std::int32_t* square, std::int64_t len,
                              const Modulus& modulus);
    void (*mul_add_residues)(std::uint32_t* out, const std::uint32_t* in, std::int64_t count, std::uint32_t c,
                             std::uint32_t shoup, const Modulus& modulus);
};
extern const GroupKernels group_scalar_kernels;
// AVX2's, with FMA's half products where the processor has FMA too.
const GroupKernels& group_avx2_kernels();
// Sixteen lanes for the factor passes and the sums, AVX2's for the rest
// (group_avx512.cpp).
const GroupKernels& group_avx512_kernels();

struct GroupScratch {
    std::vector<std::uint32_t> other;
    std::vector<std::int32_t> from, to;
    std::vector<std::uint32_t> sums;
};

std::uint64_t group_thread_bytes(const RunParams& params);
std::uint64_t group_shared_bytes(const RunParams& params);

// Estimated nanoseconds of one add_group_weights for groups of `size`.
double group_top_cost(const RunParams& params, const Kernels& kernels, int size);

// weights[n] += n T_n modulo PRIME for n = 2V .. N, T the top series of
// representation r's group.
void add_group_weights(std::int32_t r, const RunParams& params, const GroupTables& tables, GroupScratch& scratch,
                       std::uint32_t* weights);

}  // namespace nimparts
