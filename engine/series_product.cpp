// Garner reconstruction and the plain truncated product.
#include "engine/series_product.hpp"

#include "engine/modular.hpp"

#include <immintrin.h>

#include <algorithm>

#include "engine/montgomery_lanes.hpp"

namespace nimparts {

namespace {

using namespace lanes;

// Multiplies truncated power series modulo a target prime by way of transforms modulo three other
// primes. A plan from make_product_plan comes first; multiply_into then leaves one residue array
// per transform prime in scratch.spectra, and crt_combine folds the three into one word per
// coefficient. The plan is only read, while the scratch is overwritten by each call, so concurrent
// calls need their own. The AVX paths compute the same formula as the scalar one and hand it their
// leftover words.
std::uint32_t inverse_mod_prime(std::uint64_t value, const Montgomery& mont) {
    return static_cast<std::uint32_t>(inverse_mod(value % mont.modulus, mont.modulus));
}

// The constants of c carry a factor 2^32 that the Montgomery product divides out, so plain
// residues go in and come out. Leaving that factor aside, with p0 = 7, p1 = 5, p2 = 3 and residues
// 3, 2, 1: v1 = (2 - 3) / 7 = 2 mod 5, v2 = (1 - 3 - 14) / 35 = 1 mod 3, and x = 3 + 2 * 7 + 1 *
// 35 = 52.
std::uint32_t combine_one(std::uint32_t r0, std::uint32_t r1, std::uint32_t r2, const CrtPlan& c) {
    // v1 = (r1 - r0) / p0 mod p1; r0 < p0 < 2 p1, so one conditional subtraction reduces it.
    const std::uint32_t r0_mod_p1 = r0 >= c.m1.modulus ? r0 - c.m1.modulus : r0;
    const std::uint32_t v1 = c.m1.mul(c.m1.sub(r1, r0_mod_p1), c.inverse_p0_mod_p1);
    // v2 = (r2 - r0 - v1 p0) / (p0 p1) mod p2.
    const std::uint32_t r0_mod_p2 = c.m2.mul(r0, c.one_mod_p2);
    const std::uint32_t t = c.m2.sub(c.m2.sub(r2, r0_mod_p2), c.m2.mul(v1, c.p0_mod_p2));
    const std::uint32_t v2 = c.m2.mul(t, c.inverse_p0p1_mod_p2);
    // x = r0 + v1 p0 + v2 p0 p1, reduced modulo the target.
    const Montgomery& m = c.target;
    // The integer x can be far wider than a word, so it is never formed: each term is reduced
    // modulo the target before the sum.
    return m.add(m.add(m.mul(r0, c.one_mod_target), m.mul(v1, c.p0_mod_target)),
                 m.mul(v2, c.p0p1_mod_target));
}

// Runs combine_one's steps on eight words at a time. The target attribute compiles it for AVX2
// whatever the build flags, so it may be called only on a processor that has AVX2.
__attribute__((target("avx2"))) void crt_avx2(std::uint32_t* out, const std::uint32_t* r0,
                                              const std::uint32_t* r1, const std::uint32_t* r2,
                                              std::size_t len, const CrtPlan& c) {
    const MontgomeryLanes l1 = lanes_of(c.m1), l2 = lanes_of(c.m2), lt = lanes_of(c.target);
    const __m256i inv01 = _mm256_set1_epi32(static_cast<int>(c.inverse_p0_mod_p1));
    const __m256i p0_2 = _mm256_set1_epi32(static_cast<int>(c.p0_mod_p2));
    const __m256i inv012 = _mm256_set1_epi32(static_cast<int>(c.inverse_p0p1_mod_p2));
    const __m256i one_2 = _mm256_set1_epi32(static_cast<int>(c.one_mod_p2));
    const __m256i one_t = _mm256_set1_epi32(static_cast<int>(c.one_mod_target));
    const __m256i p0_t = _mm256_set1_epi32(static_cast<int>(c.p0_mod_target));
    const __m256i p0p1_t = _mm256_set1_epi32(static_cast<int>(c.p0p1_mod_target));
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        const __m256i x0 = load8(r0 + i);
        const __m256i x1 = load8(r1 + i);
        const __m256i x2 = load8(r2 + i);
        // One subtraction is enough only because r0 < 2 p1; a new choice or order of transform
        // primes must keep that.
        const __m256i x0_1 = reduce_once(x0, l1);
        const __m256i v1 = mul8(sub8(x1, x0_1, l1), inv01, l1);
        const __m256i t = sub8(sub8(x2, mul8(x0, one_2, l2), l2), mul8(v1, p0_2, l2), l2);
        const __m256i v2 = mul8(t, inv012, l2);
        const __m256i x = add8(add8(mul8(x0, one_t, lt), mul8(v1, p0_t, lt), lt), mul8(v2, p0p1_t, lt), lt);
        store8(out + i, x);
    }
    // With len = 19 the vector loop covers words 0 to 15 and this one words 16 to 18.
    for (; i < len; ++i) out[i] = combine_one(r0[i], r1[i], r2[i], c);
}

// The same steps on sixteen words at a time, with up to fifteen left for combine_one; it needs a
// processor with AVX-512F.
__attribute__((target("avx512f"))) void crt_avx512(std::uint32_t* out, const std::uint32_t* r0,
                                                  const std::uint32_t* r1, const std::uint32_t* r2,
                                                  std::size_t len, const CrtPlan& c) {
    const MontgomeryLanes16 l1 = lanes16_of(c.m1), l2 = lanes16_of(c.m2), lt = lanes16_of(c.target);
    const __m512i inv01 = _mm512_set1_epi32(static_cast<int>(c.inverse_p0_mod_p1));
    const __m512i p0_2 = _mm512_set1_epi32(static_cast<int>(c.p0_mod_p2));
    const __m512i inv012 = _mm512_set1_epi32(static_cast<int>(c.inverse_p0p1_mod_p2));
    const __m512i one_2 = _mm512_set1_epi32(static_cast<int>(c.one_mod_p2));
    const __m512i one_t = _mm512_set1_epi32(static_cast<int>(c.one_mod_target));
    const __m512i p0_t = _mm512_set1_epi32(static_cast<int>(c.p0_mod_target));
    const __m512i p0p1_t = _mm512_set1_epi32(static_cast<int>(c.p0p1_mod_target));
    std::size_t i = 0;
    for (; i + 16 <= len; i += 16) {
        const __m512i x0 = load16(r0 + i);
        const __m512i x1 = load16(r1 + i);
        const __m512i x2 = load16(r2 + i);
        const __m512i x0_1 = reduce_once(x0, l1);
        const __m512i v1 = mul16(sub16(x1, x0_1, l1), inv01, l1);
        const __m512i t = sub16(sub16(x2, mul16(x0, one_2, l2), l2), mul16(v1, p0_2, l2), l2);
        const __m512i v2 = mul16(t, inv012, l2);
        const __m512i x =
            add16(add16(mul16(x0, one_t, lt), mul16(v1, p0_t, lt), lt), mul16(v2, p0p1_t, lt), lt);
        store16(out + i, x);
    }
    for (; i < len; ++i) out[i] = combine_one(r0[i], r1[i], r2[i], c);
}

}  // namespace

CrtPlan make_crt_plan(std::uint32_t prime) {
    CrtPlan c;
    const std::uint64_t p0 = ntt_moduli[0], p1 = ntt_moduli[1];
    c.target = Montgomery::make(prime);
    c.m1 = Montgomery::make(ntt_moduli[1]);
    c.m2 = Montgomery::make(ntt_moduli[2]);
    c.inverse_p0_mod_p1 = c.m1.to_form(inverse_mod_prime(p0, c.m1));
    c.p0_mod_p2 = c.m2.to_form(static_cast<std::uint32_t>(p0 % c.m2.modulus));
    // Both factors are reduced first, so that their product fits in 64 bits.
    c.inverse_p0p1_mod_p2 = c.m2.to_form(inverse_mod_prime((p0 % c.m2.modulus) * (p1 % c.m2.modulus), c.m2));
    // 2^32 mod p is the Montgomery form of 1, so multiplying by it just reduces a word modulo p.
    c.one_mod_p2 = static_cast<std::uint32_t>((std::uint64_t{1} << 32) % c.m2.modulus);
    c.one_mod_target = static_cast<std::uint32_t>((std::uint64_t{1} << 32) % prime);
    c.p0_mod_target = c.target.to_form(static_cast<std::uint32_t>(p0 % prime));
    c.p0p1_mod_target = c.target.to_form(static_cast<std::uint32_t>((p0 % prime) * (p1 % prime) % prime));
    return c;
}

void crt_combine(std::uint32_t* out, const std::uint32_t* r0, const std::uint32_t* r1,
                 const std::uint32_t* r2, std::size_t len, const CrtPlan& plan, VectorPath path) {
    if (path == VectorPath::avx512) {
        crt_avx512(out, r0, r1, r2, len, plan);
        return;
    }
    // Any path other than avx512 and scalar lands here, so a new value of VectorPath would run the
    // AVX2 code.
    if (path != VectorPath::scalar) {
        crt_avx2(out, r0, r1, r2, len, plan);
        return;
    }
    for (std::size_t i = 0; i < len; ++i) out[i] = combine_one(r0[i], r1[i], r2[i], plan);
}

NttTableSet make_ntt_table_set(int max_log) {
    NttTableSet set;
    // Index q must mean the same prime here, in scratch.spectra and in ntt_moduli, since the
    // reconstruction depends on their order.
    for (int q = 0; q < ntt_prime_count; ++q) set[q] = make_ntt_tables(q, max_log);
    return set;
}

ProductPlan make_product_plan(std::size_t max_len, std::uint32_t prime, VectorPath path) {
    // max_log grows until 2^max_log holds twice max_len: for max_len = 5 it is 4, and 16 points
    // hold the 9 coefficients of a full 5 by 5 product. A max_len of 0 counts as 1.
    ProductPlan plan;
    while ((std::size_t{1} << plan.max_log) < 2 * std::max<std::size_t>(max_len, 1)) ++plan.max_log;
    plan.tables = make_ntt_table_set(plan.max_log);
    plan.crt = make_crt_plan(prime);
    plan.path = path;
    return plan;
}

// The reconstruction yields an integer below p0 p1 p2, so the result is exact only while the true
// coefficients, at most min(la, lb) (prime - 1)^2 for reduced factors, stay below that. out must
// not overlap a or b, because it is cleared before they are read.
void multiply_into(const ProductPlan& plan, const std::uint32_t* a, std::size_t la, const std::uint32_t* b,
                   std::size_t lb, std::uint32_t* out, std::size_t out_len, ProductScratch& scratch) {
    // Coefficients from out_len on cannot reach the kept part of the product, and dropping them
    // may allow a shorter transform.
    la = std::min(la, out_len);
    lb = std::min(lb, out_len);
    std::fill(out, out + out_len, 0u);
    if (la == 0 || lb == 0) return;
    // The length covers the whole product of the cut factors, so nothing wraps around: la = 3 and
    // lb = 2 give 4 coefficients and log_len = 2.
    int log_len = 0;
    while ((std::size_t{1} << log_len) < la + lb - 1) ++log_len;
    const std::size_t len = std::size_t{1} << log_len;
    scratch.other.resize(len);
    for (int q = 0; q < ntt_prime_count; ++q) {
        const NttTables& t = plan.tables[q];
        auto& x = scratch.spectra[q];
        x.resize(len);
        // The buffers still hold the previous prime's or call's values, and the words past la and
        // lb must be zero padding.
        std::fill(x.begin(), x.end(), 0u);
        std::fill(scratch.other.begin(), scratch.other.end(), 0u);
        // The factors are residues modulo the target, which can exceed this transform prime.
        reduce_below(x.data(), a, la, t.mont, plan.path);
        reduce_below(scratch.other.data(), b, lb, t.mont, plan.path);
        // Scale one factor by 2^32 / len so that the Montgomery product and the
        // unnormalized inverse cancel out.
        const std::uint32_t scale = t.mont.product_divisor(static_cast<std::uint32_t>(len));
        // Scaling before the transform touches only the lb words that can be nonzero, and the
        // transform, being linear, carries the factor through.
        for (std::size_t i = 0; i < lb; ++i) scratch.other[i] = t.mont.mul(scratch.other[i], scale);
        ntt_forward(x.data(), log_len, t, plan.path);
        ntt_forward(scratch.other.data(), log_len, t, plan.path);
        pointwise_mul(x.data(), x.data(), scratch.other.data(), len, t.mont, plan.path);
        ntt_inverse(x.data(), log_len, t, plan.path);
    }
    // When out_len exceeds len, the spectra end at len and the rest of out keeps its zeros: la =
    // lb = 2 with out_len = 10 combines 4 words and leaves 6.
    crt_combine(out, scratch.spectra[0].data(), scratch.spectra[1].data(), scratch.spectra[2].data(),
                std::min(out_len, len), plan.crt, plan.path);
}

std::vector<std::uint32_t> multiply_series(const std::vector<std::uint32_t>& a,
                                           const std::vector<std::uint32_t>& b,
                                           std::size_t out_len, std::uint32_t prime, VectorPath path) {
    std::vector<std::uint32_t> result(out_len, 0);
    // Sizing the plan by out_len suffices for longer inputs too, since multiply_into cuts both to
    // out_len.
    const ProductPlan plan = make_product_plan(out_len, prime, path);
    ProductScratch scratch;
    multiply_into(plan, a.data(), a.size(), b.data(), b.size(), result.data(), out_len, scratch);
    return result;
}

}  // namespace nimparts
