// Representations r, r + M/8, r + M/4 and r + 3M/8 (r < M/8) built together as
// one exponential. With W = M/4 and characters c = 2r + bW (b = 0 .. 3), a part
// j = u + hW (u < W) has the sign s_r(j) (-1)^popcount(b AND h): the parts below
// W (class 0) have the same sign in all four series, and class h = 1, 2, 3 has
// its sign flipped for the b whose popcount(b AND h) is odd. Summing over b keeps
// only the products whose classes xor to zero, so with E_h, O_h the parts of the
// class-h product with an even and an odd number of factors,
//
//   sum_b F_(r+bM/8) = 4 P_r (E_1 E_2 E_3 + O_1 O_2 O_3)   (mod x^(N+1)),
//
// P_r the product over class 0. Splitting log of the class-h product into its
// terms of even and odd order k (Gamma_h and Lambda_h; Gamma_h carries no sign)
// gives E_h = e^Gamma_h cosh Lambda_h and O_h = e^Gamma_h sinh Lambda_h, and
// since N < 2M = 8W the tanh product reduces to s_1 s_2 s_3 (s_h: the class's
// signs as a polynomial). The group is therefore
//
//   4 exp(log P_r + sum_h Gamma_h + T),  T = sum_h log cosh Lambda_h + s_1 s_2 s_3,
//
// one exponential whose weights are the divisor sums of the parts below W, the
// even-order divisors of the classes (shared by every r, group_divisor_sums) and
// n T_n. T starts at x^(2W) and, with valuations W, 2W, 3W of Lambda_1..3, needs
// only a few short products of the signs (grouping.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/modular.hpp"
#include "engine/run_types.hpp"
#include "engine/vector_path.hpp"

namespace nimparts {

// Groups need M/8 >= 1.
bool grouping_supported(const RunParams& params);

// sums[n] = the sum of the divisors j < M/4 of n, plus the divisors j in
// [M/4, M) of n with n/j even, modulo PRIME, for n = 0 .. N.
std::vector<std::uint32_t> group_divisor_sums(const RunParams& params);

// What every group of one run shares.
struct GroupTables {
    VectorPath path = VectorPath::scalar;
    Modulus modulus;  // PRIME
    double inverse_prime = 0;
    int bits = 0;     // log2(M/4): C has one factor per bit
    std::uint64_t twelfth = 0, ninetieth = 0;  // fraction factors (fraction_product) of 1/12, 1/90
};
GroupTables make_group_tables(const RunParams& params, VectorPath path);

struct GroupScratch {
    std::vector<std::uint32_t> top;  // T from x^M on
    std::vector<std::uint32_t> square, other, spare;
    std::vector<std::int32_t> from, to;
    std::vector<std::uint64_t> twelfths, ninetieths;
};

std::uint64_t group_thread_bytes(const RunParams& params);
std::uint64_t group_shared_bytes(const RunParams& params);

// Estimated nanoseconds of one add_group_weights.
double group_top_cost(const RunParams& params, VectorPath path);

// weights[n] += n T_n modulo PRIME for n = M/2 .. N, T the top series of
// representation r's group.
void add_group_weights(std::int32_t r, const RunParams& params, const GroupTables& tables, GroupScratch& scratch,
                       std::uint32_t* weights);

}  // namespace nimparts
