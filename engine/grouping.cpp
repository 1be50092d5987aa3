// The top series T of a group of four. With S = s_1 and R_k = S(x^k)/k, the
// class-1 odd-order log is Lambda_1 = S + R_3 + R_5 + R_7; below x^(8W) only
//
//   log cosh Lambda_1 = S^2/2 + S S(x^3)/3 + S S(x^5)/5 + S^2(x^3)/18
//                       - S^4/12 - S^3 S(x^3)/9 + S^6/45,
//   log cosh Lambda_2 = s_2^2/2,  log cosh Lambda_3 = s_3^2/2,
//
// survive (every other term has valuation 8W or more), and T adds s_1 s_2 s_3.
// At N = M only S^2 is a real product: the other terms reach x^M with a single
// coefficient each. Every product is truncated at x^N and summed directly when
// that is cheaper than its transforms.
#include "engine/grouping.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "engine/modular.hpp"
#include "engine/pairing.hpp"
#include "engine/rep_signs.hpp"

namespace nimparts {

namespace {

int log2_exact(std::int64_t power) { return __builtin_ctzll(static_cast<unsigned long long>(power)); }

// out = the coefficients of x^(va+vb) .. x^limit of (x^va a)(x^vb b) modulo
// PRIME; empty when va + vb > limit.
void truncated_product(const GroupTables& tables, std::uint32_t p, std::int64_t va, const std::vector<std::uint32_t>& a,
                       std::int64_t vb, const std::vector<std::uint32_t>& b, std::int64_t limit,
                       std::vector<std::uint32_t>& out, ProductScratch& scratch) {
    out.clear();
    const std::int64_t len = limit - va - vb + 1;
    if (len <= 0 || a.empty() || b.empty()) return;
    const std::int64_t la = std::min<std::int64_t>(static_cast<std::int64_t>(a.size()), len);
    const std::int64_t lb = std::min<std::int64_t>(static_cast<std::int64_t>(b.size()), len);
    const std::int64_t out_len = std::min(len, la + lb - 1);
    out.assign(static_cast<std::size_t>(out_len), 0u);
    const std::int64_t transform = std::bit_ceil(static_cast<std::uint64_t>(la + lb - 1));
    const std::int64_t direct_cost = out_len * std::min(la, lb);
    // Three primes, two forward transforms and one inverse each.
    const std::int64_t transform_cost = 9 * transform * (1 + std::bit_width(static_cast<std::uint64_t>(transform)));
    if (tables.product && direct_cost > transform_cost) {
        multiply_into(*tables.product, a.data(), static_cast<std::size_t>(la), b.data(), static_cast<std::size_t>(lb),
                      out.data(), static_cast<std::size_t>(out_len), scratch);
        return;
    }
    for (std::int64_t k = 0; k < out_len; ++k) {
        unsigned __int128 sum = 0;
        for (std::int64_t i = std::max<std::int64_t>(0, k - lb + 1); i <= std::min(k, la - 1); ++i) {
            sum += static_cast<std::uint64_t>(a[i]) * b[k - i];
        }
        out[k] = static_cast<std::uint32_t>(sum % p);
    }
}

// top[offset + i] += factor * values[i] for offset + i <= limit.
void accumulate(std::vector<std::uint32_t>& top, std::int64_t offset, const std::vector<std::uint32_t>& values,
                std::uint32_t factor, std::uint32_t p, std::int64_t limit, std::int64_t stride = 1) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::int64_t n = offset + static_cast<std::int64_t>(i) * stride;
        if (n > limit) break;
        top[n] = add_mod(top[n], static_cast<std::uint32_t>(mul_mod(values[i], factor, p)), p);
    }
}

// The signs of the part sizes from .. from + count - 1 as residues, spread to
// x^(k i) (every k-th word), trimmed to `length` words.
void sign_series(std::int32_t r, std::int64_t from, std::int64_t count, std::int64_t k, std::int64_t length,
                 std::uint32_t p, std::vector<std::uint32_t>& out) {
    out.assign(static_cast<std::size_t>(std::clamp<std::int64_t>(length, 0, (count - 1) * k + 1)), 0u);
    for (std::int64_t i = 0; i * k < static_cast<std::int64_t>(out.size()); ++i) {
        out[i * k] = rep_parity(r, static_cast<std::int32_t>(from + i)) ? p - 1 : 1u;
    }
}

void to_residues(const std::vector<std::int64_t>& integers, std::uint32_t p, std::vector<std::uint32_t>& out) {
    out.resize(integers.size());
    const std::int64_t q = p;
    for (std::size_t i = 0; i < integers.size(); ++i) out[i] = static_cast<std::uint32_t>(((integers[i] % q) + q) % q);
}

}  // namespace

bool grouping_supported(const RunParams& params) {
    return params.m >= 8 && params.m <= (1 << (ntt_max_log - 1));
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

GroupTables make_group_tables(const RunParams& params, VectorPath path) {
    GroupTables tables;
    tables.path = path;
    tables.square = make_ntt_tables(0, log2_exact(params.m / 2));
    if (params.n > params.m) tables.product = make_product_plan(static_cast<std::size_t>(params.m), params.prime, path);
    const std::uint32_t p = params.prime;
    auto inverse = [p](std::uint64_t d) { return static_cast<std::uint32_t>(inverse_mod(d, p)); };
    tables.half = inverse(2);
    tables.third = inverse(3);
    tables.fifth = inverse(5);
    tables.ninth = inverse(9);
    tables.twelfth = inverse(12);
    tables.eighteenth = inverse(18);
    tables.forty_fifth = inverse(45);
    return tables;
}

std::uint64_t group_thread_bytes(const RunParams& params) {
    // T, six polynomials of up to N/2 words, the square's buffer and the product's
    // four spectra of up to 2M words.
    const std::uint64_t n = static_cast<std::uint64_t>(params.n) + 1, m = static_cast<std::uint64_t>(params.m);
    const std::uint64_t spectra = params.n > params.m ? (ntt_prime_count + 1) * 2 * m : 0;
    return (n + 6 * (n / 2 + 1) + m / 2 + spectra) * sizeof(std::uint32_t) + (m / 2) * sizeof(std::int64_t);
}

std::uint64_t group_shared_bytes(const RunParams& params) {
    const std::uint64_t m = static_cast<std::uint64_t>(params.m);
    const std::uint64_t products = params.n > params.m ? 2 * ntt_prime_count * 2 * m : 0;
    return (m + products + static_cast<std::uint64_t>(params.n) + 1) * sizeof(std::uint32_t);
}

double group_top_cost(const RunParams& params, VectorPath path) {
    // Fitted to exp_bench's GroupTop: S^2 by one transform of M/2, and for
    // N > M products modulo PRIME over three primes that grow with N - M.
    const double m = params.m, log_m = std::log2(m);
    const double beyond = static_cast<double>(params.n - params.m) / m;
    const double per_unit = path == VectorPath::scalar ? 3.0 : 1.0;
    double ns = 0.5 * m * log_m;
    if (beyond > 0) ns += 6.0 * m * log_m * std::min(1.0, 0.5 + beyond);
    return per_unit * ns;
}

void group_top_series(std::int32_t r, const RunParams& params, const GroupTables& tables, GroupScratch& scratch) {
    const std::uint32_t p = params.prime;
    const std::int64_t w = params.m / 4, n = params.n;
    auto& top = scratch.top;
    top.resize(static_cast<std::size_t>(n) + 1);
    std::fill(top.begin() + 2 * w, top.end(), 0u);
    auto& square = scratch.a;  // S^2 from x^(2W)
    auto& signs = scratch.b;   // S from x^W
    auto& spread = scratch.c;
    auto& out = scratch.out;
    // S^2/2, and S^2(x^3)/18 from x^(6W).
    square_of_signs(r, w, w, n - 2 * w + 1, tables.square, tables.path, scratch.buffer, scratch.integers);
    to_residues(scratch.integers, p, square);
    accumulate(top, 2 * w, square, tables.half, p, n);
    accumulate(top, 6 * w, square, tables.eighteenth, p, n, 3);
    sign_series(r, w, w, 1, n - 2 * w + 1, p, signs);
    // S S(x^3)/3 from x^(4W) and S S(x^5)/5 from x^(6W).
    sign_series(r, w, w, 3, n - 4 * w + 1, p, spread);
    truncated_product(tables, p, w, signs, 3 * w, spread, n, out, scratch.product);
    accumulate(top, 4 * w, out, tables.third, p, n);
    sign_series(r, w, w, 5, n - 6 * w + 1, p, spread);
    truncated_product(tables, p, w, signs, 5 * w, spread, n, out, scratch.product);
    accumulate(top, 6 * w, out, tables.fifth, p, n);
    // -S^4/12 from x^(4W).
    truncated_product(tables, p, 2 * w, square, 2 * w, square, n, out, scratch.product);
    accumulate(top, 4 * w, out, p - tables.twelfth, p, n);
    // s_2^2/2 from x^(4W).
    square_of_signs(r, 2 * w, w, n - 4 * w + 1, tables.square, tables.path, scratch.buffer, scratch.integers);
    to_residues(scratch.integers, p, out);
    accumulate(top, 4 * w, out, tables.half, p, n);
    if (6 * w > n) return;  // N < 3M/2: nothing else reaches x^N
    // -S^3 S(x^3)/9 and S^6/45 from x^(6W), with S^3 from x^(3W).
    auto& cube = scratch.d;
    truncated_product(tables, p, w, signs, 2 * w, square, n - 3 * w, cube, scratch.product);
    sign_series(r, w, w, 3, n - 6 * w + 1, p, spread);
    truncated_product(tables, p, 3 * w, cube, 3 * w, spread, n, out, scratch.product);
    accumulate(top, 6 * w, out, p - tables.ninth, p, n);
    truncated_product(tables, p, 3 * w, cube, 3 * w, cube, n, out, scratch.product);
    accumulate(top, 6 * w, out, tables.forty_fifth, p, n);
    // s_3^2/2 from x^(6W).
    square_of_signs(r, 3 * w, w, n - 6 * w + 1, tables.square, tables.path, scratch.buffer, scratch.integers);
    to_residues(scratch.integers, p, out);
    accumulate(top, 6 * w, out, tables.half, p, n);
    // s_1 s_2 s_3 from x^(6W).
    auto& middle = scratch.e;
    sign_series(r, 2 * w, w, 1, n - 5 * w + 1, p, spread);
    truncated_product(tables, p, w, signs, 2 * w, spread, n - 3 * w, middle, scratch.product);
    sign_series(r, 3 * w, w, 1, n - 6 * w + 1, p, spread);
    truncated_product(tables, p, 3 * w, middle, 3 * w, spread, n, out, scratch.product);
    accumulate(top, 6 * w, out, 1u, p, n);
}

}  // namespace nimparts
