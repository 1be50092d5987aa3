// Garner's reconstruction: the plan's constants, and the whole-array step
// through the path's kernels.
#include "engine/transform/crt.hpp"

#include "engine/arith/modular.hpp"
#include "engine/transform/ntt.hpp"
#include "engine/transform/ntt_kernels.hpp"

namespace nimparts {

namespace {

// The value is reduced first because it may exceed this modulus, as p0 may exceed p1.
std::uint32_t inverse_mod_prime(std::uint64_t value, const Montgomery& mont) {
    return static_cast<std::uint32_t>(inverse_mod(value % mont.modulus, mont.modulus));
}

}  // namespace

// Constants go into Montgomery form while the residues stay plain: mul divides by 2^32, which
// cancels the constant's factor, so crt_combine_one gets plain words without converting any.
CrtPlan make_crt_plan(const Modulus& modulus) {
    const std::uint32_t prime = modulus.prime;
    CrtPlan c;
    const std::uint64_t p0 = ntt_moduli[0], p1 = ntt_moduli[1];
    c.target = modulus;
    c.m1 = Montgomery::make(ntt_moduli[1]);
    c.m2 = Montgomery::make(ntt_moduli[2]);
    c.inverse_p0_mod_p1 = c.m1.to_form(inverse_mod_prime(p0, c.m1));
    c.p0_mod_p2 = c.m2.to_form(static_cast<std::uint32_t>(p0 % c.m2.modulus));
    // Both factors are reduced below 2^32, so their product fits in 64 bits.
    c.inverse_p0p1_mod_p2 = c.m2.to_form(inverse_mod_prime((p0 % c.m2.modulus) * (p1 % c.m2.modulus), c.m2));
    // This is 1 in Montgomery form. With modulus 7 it would be 4, and mul(10, 4) = 10 * 4 / 4 = 3
    // modulo 7.
    c.one_mod_p2 = static_cast<std::uint32_t>((std::uint64_t{1} << 32) % c.m2.modulus);
    c.one_mod_target = static_cast<std::uint32_t>((std::uint64_t{1} << 32) % prime);
    c.p0_mod_target = c.target.montgomery.to_form(static_cast<std::uint32_t>(p0 % prime));
    c.p0p1_mod_target = c.target.montgomery.to_form(static_cast<std::uint32_t>((p0 % prime) * (p1 % prime) % prime));
    return c;
}

void crt_combine(std::uint32_t* out, const std::uint32_t* r0, const std::uint32_t* r1,
                 const std::uint32_t* r2, std::size_t len, const CrtPlan& plan, const Kernels& kernels) {
    // One kernel gets the whole length and no narrower width follows for a remainder, so each
    // width's crt must handle every len itself.
    kernels.transforms[0]->crt(out, r0, r1, r2, len, plan);
}

}  // namespace nimparts
