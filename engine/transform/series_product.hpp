// Exact products of truncated power series modulo any odd prime below 2^31,
// through the three-prime transforms of ntt.hpp and a Chinese remainder step.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/arith/montgomery.hpp"
#include "engine/transform/crt.hpp"
#include "engine/transform/ntt.hpp"

namespace nimparts {

// Both tables for transforms up to 2^max_log, for each of the three primes.
using NttTableSet = std::array<NttTables, ntt_prime_count>;
NttTableSet make_ntt_table_set(int max_log);

// Tables for repeated products modulo one prime, with factors and results of up
// to max_len coefficients; shared read-only by threads.
struct ProductPlan {
    NttTableSet tables;
    CrtPlan crt;
    int max_log = 0;
    const Kernels* kernels = nullptr;
};
ProductPlan make_product_plan(std::size_t max_len, const Modulus& modulus, const Kernels& kernels);

// One thread's scratch for multiply_into.
struct ProductScratch {
    std::array<std::vector<std::uint32_t>, ntt_prime_count> spectra;
    std::vector<std::uint32_t> other;
};

// out[0 .. out_len) = the first out_len coefficients of a[0 .. la) * b[0 .. lb)
// modulo the plan's prime; la, lb, out_len <= max_len.
void multiply_into(const ProductPlan& plan, const std::uint32_t* a, std::size_t la, const std::uint32_t* b,
                   std::size_t lb, std::uint32_t* out, std::size_t out_len, ProductScratch& scratch);

// The first out_len coefficients of a * b modulo PRIME (residues in, residues out).
std::vector<std::uint32_t> multiply_series(const std::vector<std::uint32_t>& a,
                                           const std::vector<std::uint32_t>& b,
                                           std::size_t out_len, const Modulus& modulus, const Kernels& kernels);

}  // namespace nimparts
