// The top series T of a group of four. With W = M/4 a power of two and c = 2r
// below W, the sign of a part hW + u (u < W) is that of u, and the sign of u is
// the product of the signs of its bits, so every class's signs are one
// polynomial C(x) = sum_{u<W} s_r(u) x^u = prod_{b} (1 + e_b x^(2^b)),
// e_b = s_r(2^b), shifted: s_h = x^(hW) C(x). With S = s_1 and R_k = S(x^k)/k,
// the class-1 odd-order log is Lambda_1 = S + R_3 + R_5 + R_7; below x^(8W) only
//
//   log cosh Lambda_1 = S^2/2 + S S(x^3)/3 + S S(x^5)/5 + S^2(x^3)/18
//                       - S^4/12 - S^3 S(x^3)/9 + S^6/45,
//   log cosh Lambda_2 = s_2^2/2,  log cosh Lambda_3 = s_3^2/2,
//
// survive (every other term has valuation 8W or more), and T adds s_1 s_2 s_3.
// In terms of C:
//
//   T = x^(2W) C^2/2 + x^(4W) (C C(x^3)/3 - C^4/12 + C^2/2)
//       + x^(6W) (C C(x^5)/5 + C^2(x^3)/18 - C^3 C(x^3)/9 + C^6/45 + C^2/2 + C^3).
//
// Each product is prod_b g(e_b x^(2^b)) for a product g of a few factors 1 + z^m,
// m odd ((1 + z)^2, (1 + z)(1 + z^3), ...): one pass per factor and bit, no
// transform, an addition per word. At N = M only C^2 reaches past x^(2W) by
// more than one coefficient.
#include "engine/grouping.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "engine/rep_signs.hpp"

namespace nimparts {

namespace {

int log2_exact(std::int64_t power) { return __builtin_ctzll(static_cast<unsigned long long>(power)); }

// out[0 .. len) = prod_{b < bits} prod_{m in odd_powers} (1 + e_b x^(m 2^b))
// modulo PRIME, e_b = s_r(2^b) (an odd power of e_b is e_b). One pass per
// factor, out of place so that it vectorizes; spare is scratch.
void character_product(std::int32_t r, int bits, std::initializer_list<int> odd_powers, std::int64_t len,
                       std::uint32_t p, std::vector<std::uint32_t>& spare, std::vector<std::uint32_t>& out) {
    out.assign(static_cast<std::size_t>(std::max<std::int64_t>(len, 0)), 0u);
    if (len <= 0) return;
    spare.assign(out.size(), 0u);
    out[0] = 1;
    std::int64_t degree = 0;
    for (int b = 0; b < bits; ++b) {
        const std::int64_t step = std::int64_t{1} << b;
        const bool negative = rep_parity(r, static_cast<std::int32_t>(step)) != 0;
        for (int m : odd_powers) {
            const std::int64_t shift = m * step;
            degree = std::min(len - 1, degree + shift);
            const std::uint32_t* __restrict a = out.data();
            std::uint32_t* __restrict c = spare.data();
            const std::int64_t low = std::min(degree + 1, shift);
            for (std::int64_t i = 0; i < low; ++i) c[i] = a[i];
            if (negative) {
                for (std::int64_t i = low; i <= degree; ++i) c[i] = sub_mod(a[i], a[i - shift], p);
            } else {
                for (std::int64_t i = low; i <= degree; ++i) c[i] = add_mod(a[i], a[i - shift], p);
            }
            out.swap(spare);
        }
    }
}

// The same for C^2 = prod_b (1 + 2 e_b y + y^2), y = x^(2^b), whose coefficients
// are small integers (below W in magnitude, and below 2^(b+1) after b bits): exact
// in 32 bits, out of place so that the passes vectorize, then as residues.
void character_square(std::int32_t r, int bits, std::int64_t len, std::uint32_t p, std::vector<std::int32_t>& from,
                      std::vector<std::int32_t>& to, std::vector<std::uint32_t>& out) {
    out.assign(static_cast<std::size_t>(std::max<std::int64_t>(len, 0)), 0u);
    if (len <= 0) return;
    from.assign(static_cast<std::size_t>(len), 0);
    to.assign(static_cast<std::size_t>(len), 0);
    from[0] = 1;
    std::int64_t degree = 0;
    for (int b = 0; b < bits; ++b) {
        const std::int64_t step = std::int64_t{1} << b;
        const std::int32_t twice = rep_parity(r, static_cast<std::int32_t>(step)) ? -2 : 2;
        degree = std::min(len - 1, degree + 2 * step);
        const std::int32_t* __restrict a = from.data();
        std::int32_t* __restrict c = to.data();
        const std::int64_t one = std::min(degree + 1, step), two = std::min(degree + 1, 2 * step);
        for (std::int64_t i = 0; i < one; ++i) c[i] = a[i];
        for (std::int64_t i = one; i < two; ++i) c[i] = a[i] + twice * a[i - step];
        for (std::int64_t i = two; i <= degree; ++i) c[i] = a[i] + twice * a[i - step] + a[i - 2 * step];
        from.swap(to);
    }
    for (std::int64_t i = 0; i < len; ++i) {
        const std::int32_t value = from[i];
        out[i] = static_cast<std::uint32_t>(value < 0 ? static_cast<std::int64_t>(value) + p : value);
    }
}

// top[offset + i stride] += factor * values[i] for offset + i stride <= limit;
// factor is a fraction factor (fraction_product).
void accumulate(std::vector<std::uint32_t>& top, std::int64_t offset, const std::vector<std::uint32_t>& values,
                std::uint64_t factor, std::uint32_t p, std::int64_t limit, std::int64_t stride = 1) {
    if (offset > limit) return;
    const std::int64_t count =
        std::min<std::int64_t>(static_cast<std::int64_t>(values.size()), (limit - offset) / stride + 1);
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t n = offset + i * stride;
        top[n] = add_mod(top[n], fraction_product(values[i], factor, p), p);
    }
}

}  // namespace

bool grouping_supported(const RunParams& params) {
    return params.m >= 8;  // no transforms: any M the exponential takes
}

std::vector<std::uint32_t> group_divisor_sums(const RunParams& params) {
    std::vector<std::uint32_t> sums(static_cast<std::size_t>(params.n) + 1, 0);
    const std::int64_t w = params.m / 4;
    for (std::int64_t j = 1; j < params.m; ++j) {
        // Below W every multiple; from W on the even multiples only.
        const std::int64_t step = j < w ? j : 2 * j;
        for (std::int64_t i = step; i <= params.n; i += step) {
            sums[i] = add_mod(sums[i], static_cast<std::uint32_t>(j), params.prime);
        }
    }
    return sums;
}

GroupTables make_group_tables(const RunParams& params) {
    GroupTables tables;
    const std::uint32_t p = params.prime;
    tables.modulus = make_modulus(p);
    tables.bits = log2_exact(params.m / 4);
    auto inverse = [p](std::uint64_t d) { return fraction_factor(static_cast<std::uint32_t>(inverse_mod(d, p)), p); };
    auto minus_inverse = [p](std::uint64_t d) {
        return fraction_factor(p - static_cast<std::uint32_t>(inverse_mod(d, p)), p);
    };
    tables.half = inverse(2);
    tables.third = inverse(3);
    tables.fifth = inverse(5);
    tables.eighteenth = inverse(18);
    tables.minus_twelfth = minus_inverse(12);
    tables.minus_ninth = minus_inverse(9);
    tables.forty_fifth = inverse(45);
    tables.one = fraction_factor(1, p);
    return tables;
}

std::uint64_t group_thread_bytes(const RunParams& params) {
    // T and five polynomials of up to N/2 words.
    const std::uint64_t n = static_cast<std::uint64_t>(params.n) + 1;
    return (n + 5 * (n / 2 + 1)) * sizeof(std::uint32_t);
}

std::uint64_t group_shared_bytes(const RunParams& params) {
    return (static_cast<std::uint64_t>(params.n) + 1) * sizeof(std::uint32_t);  // the divisor sums
}

double group_top_cost(const RunParams& params, VectorPath) {
    // About 4 word updates per word of C^2 at N = M; past 3M/2 six more products
    // of up to seven terms a word. Fitted to exp_bench's GroupTop.
    const double w = params.m / 4.0;
    const double beyond = static_cast<double>(params.n) - 4 * w;
    double updates = 8 * w;
    if (beyond > 0) updates += 12 * std::min(beyond, 2 * w);
    if (beyond > 2 * w) updates += 60 * (beyond - 2 * w);
    return 1.2 * updates;
}

void group_top_series(std::int32_t r, const RunParams& params, const GroupTables& tables, GroupScratch& scratch) {
    const std::uint32_t p = params.prime;
    const std::int64_t w = params.m / 4, n = params.n;
    auto& top = scratch.top;
    top.resize(static_cast<std::size_t>(n) + 1);
    std::fill(top.begin() + 2 * w, top.end(), 0u);
    auto& square = scratch.square;
    auto& other = scratch.other;
    auto product = [&](std::initializer_list<int> odd_powers, std::int64_t offset, std::vector<std::uint32_t>& out) {
        character_product(r, tables.bits, odd_powers, n - offset + 1, p, scratch.spare, out);
    };
    // C^2: C^2/2 from x^(2W), C^2/2 from x^(4W) (s_2^2) and from x^(6W) (s_3^2).
    character_square(r, tables.bits, n - 2 * w + 1, p, scratch.from, scratch.to, square);
    accumulate(top, 2 * w, square, tables.half, p, n);
    accumulate(top, 4 * w, square, tables.half, p, n);
    accumulate(top, 6 * w, square, tables.half, p, n);
    // From x^(4W): C C(x^3)/3 and -C^4/12.
    product({1, 3}, 4 * w, other);
    accumulate(top, 4 * w, other, tables.third, p, n);
    product({1, 1, 1, 1}, 4 * w, other);
    accumulate(top, 4 * w, other, tables.minus_twelfth, p, n);
    if (6 * w > n) return;  // N < 3M/2: nothing else reaches x^N
    // From x^(6W): C C(x^5)/5, C^2(x^3)/18, -C^3 C(x^3)/9, C^6/45 and C^3.
    product({1, 5}, 6 * w, other);
    accumulate(top, 6 * w, other, tables.fifth, p, n);
    product({3, 3}, 6 * w, other);
    accumulate(top, 6 * w, other, tables.eighteenth, p, n);
    product({1, 1, 1, 3}, 6 * w, other);
    accumulate(top, 6 * w, other, tables.minus_ninth, p, n);
    product({1, 1, 1, 1, 1, 1}, 6 * w, other);
    accumulate(top, 6 * w, other, tables.forty_fifth, p, n);
    product({1, 1, 1}, 6 * w, other);
    accumulate(top, 6 * w, other, tables.one, p, n);
}

}  // namespace nimparts
