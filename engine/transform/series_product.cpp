// Truncated products of series through the three transforms and the Chinese
// remainder step.
#include "engine/transform/series_product.hpp"

#include <algorithm>

#include "engine/arith/modular.hpp"
#include "engine/transform/ntt_kernels.hpp"

namespace nimparts {

NttTableSet make_ntt_table_set(int max_log) {
    NttTableSet set;
    for (int q = 0; q < ntt_prime_count; ++q) set[q] = make_ntt_tables(q, max_log);
    return set;
}

// The tables reach the least power of two that is at least 2 max_len, enough for the la + lb - 1
// coefficients of a full product: max_len 5 gives 16.
ProductPlan make_product_plan(std::size_t max_len, const Modulus& modulus, const Kernels& kernels) {
    ProductPlan plan;
    while ((std::size_t{1} << plan.max_log) < 2 * std::max<std::size_t>(max_len, 1)) ++plan.max_log;
    plan.tables = make_ntt_table_set(plan.max_log);
    plan.crt = make_crt_plan(modulus);
    // Only the address is kept, so the kernels must outlive the plan.
    plan.kernels = &kernels;
    return plan;
}

void multiply_into(const ProductPlan& plan, const std::uint32_t* a, std::size_t la, const std::uint32_t* b,
                   std::size_t lb, std::uint32_t* out, std::size_t out_len, ProductScratch& scratch) {
    // Coefficients at out_len or beyond cannot reach the output, and cutting them keeps the
    // transform short.
    la = std::min(la, out_len);
    lb = std::min(lb, out_len);
    // This runs before the factors are read, so out must not overlap a or b.
    std::fill(out, out + out_len, 0u);
    if (la == 0 || lb == 0) return;
    // A transform multiplies cyclically; a length of at least la + lb - 1 keeps the top from
    // wrapping onto the low coefficients. Lengths 3 and 4 need 6, hence 8.
    int log_len = 0;
    while ((std::size_t{1} << log_len) < la + lb - 1) ++log_len;
    const std::size_t len = std::size_t{1} << log_len;
    scratch.other.resize(len);
    for (int q = 0; q < ntt_prime_count; ++q) {
        const NttTables& t = plan.tables[q];
        auto& x = scratch.spectra[q];
        x.resize(len);
        // The scratch still holds values of an earlier call or prime, and the words past the
        // factor must be zero.
        std::fill(x.begin(), x.end(), 0u);
        std::fill(scratch.other.begin(), scratch.other.end(), 0u);
        reduce_below(x.data(), a, la, t.mont, *plan.kernels);
        reduce_below(scratch.other.data(), b, lb, t.mont, *plan.kernels);
        // Scale one factor by 2^32 / len so that the Montgomery product and the
        // unnormalized inverse cancel out.
        const std::uint32_t scale = t.mont.product_divisor(static_cast<std::uint32_t>(len));
        // The words from lb on are zero and need no scaling; the transform is linear, so scaling
        // before it scales the whole spectrum.
        for (std::size_t i = 0; i < lb; ++i) scratch.other[i] = t.mont.mul(scratch.other[i], scale);
        ntt_forward(x.data(), log_len, t, *plan.kernels);
        ntt_forward(scratch.other.data(), log_len, t, *plan.kernels);
        pointwise_mul(x.data(), x.data(), scratch.other.data(), len, t.mont, *plan.kernels);
        ntt_inverse(x.data(), log_len, t, *plan.kernels);
    }
    // If out_len exceeds len, the rest keeps the zeros filled in above.
    crt_combine(out, scratch.spectra[0].data(), scratch.spectra[1].data(), scratch.spectra[2].data(),
                std::min(out_len, len), plan.crt, *plan.kernels);
}

std::vector<std::uint32_t> multiply_series(const std::vector<std::uint32_t>& a,
                                           const std::vector<std::uint32_t>& b,
                                           std::size_t out_len, const Modulus& modulus, const Kernels& kernels) {
    std::vector<std::uint32_t> result(out_len, 0);
    // Planning for out_len is enough even for longer factors, since multiply_into cuts both to it.
    const ProductPlan plan = make_product_plan(out_len, modulus, kernels);
    ProductScratch scratch;
    multiply_into(plan, a.data(), a.size(), b.data(), b.size(), result.data(), out_len, scratch);
    return result;
}

}  // namespace nimparts
