// Exact products of truncated power series modulo any odd prime below 2^31,
// through the three-prime transforms of ntt.hpp and a Chinese remainder step.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/montgomery.hpp"
#include "engine/ntt.hpp"

namespace nimparts {

// Rebuilds, from its residues modulo the three transform primes, an integer below
// their product, and reduces it modulo the target prime (Garner's method).
struct CrtPlan {
    Montgomery target;
    Montgomery m1, m2;
    std::uint32_t inverse_p0_mod_p1 = 0;     // Montgomery form mod p1
    std::uint32_t p0_mod_p2 = 0;             // Montgomery form mod p2
    std::uint32_t inverse_p0p1_mod_p2 = 0;   // Montgomery form mod p2
    std::uint32_t one_mod_p2 = 0;            // 2^32 mod p2: reduces any word by one product
    std::uint32_t one_mod_target = 0;        // 2^32 mod target
    std::uint32_t p0_mod_target = 0;         // Montgomery form mod target
    std::uint32_t p0p1_mod_target = 0;       // Montgomery form mod target
};

CrtPlan make_crt_plan(std::uint32_t prime);

// The integer with residues r0, r1, r2 modulo the target prime, one word.
inline std::uint32_t crt_combine_one(std::uint32_t r0, std::uint32_t r1, std::uint32_t r2, const CrtPlan& c) {
    // v1 = (r1 - r0) / p0 mod p1; r0 < p0 < 2 p1, so one conditional subtraction reduces it.
    const std::uint32_t r0_mod_p1 = r0 >= c.m1.modulus ? r0 - c.m1.modulus : r0;
    const std::uint32_t v1 = c.m1.mul(c.m1.sub(r1, r0_mod_p1), c.inverse_p0_mod_p1);
    // v2 = (r2 - r0 - v1 p0) / (p0 p1) mod p2.
    const std::uint32_t r0_mod_p2 = c.m2.mul(r0, c.one_mod_p2);
    const std::uint32_t t = c.m2.sub(c.m2.sub(r2, r0_mod_p2), c.m2.mul(v1, c.p0_mod_p2));
    const std::uint32_t v2 = c.m2.mul(t, c.inverse_p0p1_mod_p2);
    // x = r0 + v1 p0 + v2 p0 p1, reduced modulo the target.
    const Montgomery& m = c.target;
    return m.add(m.add(m.mul(r0, c.one_mod_target), m.mul(v1, c.p0_mod_target)),
                 m.mul(v2, c.p0p1_mod_target));
}



// out[i] = the integer with residues r0[i], r1[i], r2[i], modulo the target prime.
void crt_combine(std::uint32_t* out, const std::uint32_t* r0, const std::uint32_t* r1,
                 const std::uint32_t* r2, std::size_t len, const CrtPlan& plan, const Kernels& kernels);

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
ProductPlan make_product_plan(std::size_t max_len, std::uint32_t prime, const Kernels& kernels);

// One thread's scratch for multiply_into.
struct ProductScratch {
    std::array<std::vector<std::uint32_t>, ntt_prime_count> spectra;
    std::vector<std::uint32_t> other;
};

// out[0 .. out_len) = the first out_len coefficients of a[0 .. la) * b[0 .. lb)
// modulo the plan's prime; la, lb, out_len <= max_len.
void multiply_into(const ProductPlan& plan, const std::uint32_t* a, std::size_t la, const std::uint32_t* b,
                   std::size_t lb, std::uint32_t* out, std::size_t out_len, ProductScratch& scratch);

// The first out_len coefficients of a * b modulo prime (residues in, residues out).
std::vector<std::uint32_t> multiply_series(const std::vector<std::uint32_t>& a,
                                           const std::vector<std::uint32_t>& b,
                                           std::size_t out_len, std::uint32_t prime, const Kernels& kernels);

}  // namespace nimparts
