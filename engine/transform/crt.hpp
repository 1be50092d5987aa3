// The Chinese remainder step of series products: an integer below the product
// of the three transform primes, rebuilt from its residues modulo them and
// reduced modulo the target prime. Its own header so that the transforms' lane
// kernels, which carry a vector form of it, need nothing of the products above.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/arith/kernels.hpp"
#include "engine/arith/modulus.hpp"
#include "engine/arith/montgomery.hpp"

namespace nimparts {

// Rebuilds, from its residues modulo the three transform primes, an integer below
// their product, and reduces it modulo the target prime (Garner's method).
// The target is PRIME, whose Modulus the plan holds; m1 and m2 are the
// Montgomery forms of two transform primes (fixed constants, not PRIME).
struct CrtPlan {
    Modulus target;
    Montgomery m1, m2;
    std::uint32_t inverse_p0_mod_p1 = 0;     // Montgomery form mod p1
    std::uint32_t p0_mod_p2 = 0;             // Montgomery form mod p2
    std::uint32_t inverse_p0p1_mod_p2 = 0;   // Montgomery form mod p2
    std::uint32_t one_mod_p2 = 0;            // 2^32 mod p2: reduces any word by one product
    std::uint32_t one_mod_target = 0;        // 2^32 mod target
    std::uint32_t p0_mod_target = 0;         // Montgomery form mod target
    std::uint32_t p0p1_mod_target = 0;       // Montgomery form mod target
};

CrtPlan make_crt_plan(const Modulus& modulus);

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
    const Montgomery& m = c.target.montgomery;
    return m.add(m.add(m.mul(r0, c.one_mod_target), m.mul(v1, c.p0_mod_target)),
                 m.mul(v2, c.p0p1_mod_target));
}

// out[i] = the integer with residues r0[i], r1[i], r2[i], modulo the target prime.
void crt_combine(std::uint32_t* out, const std::uint32_t* r0, const std::uint32_t* r1,
                 const std::uint32_t* r2, std::size_t len, const CrtPlan& plan, const Kernels& kernels);

}  // namespace nimparts
