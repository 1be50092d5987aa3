// The transforms and products the exponentials rest on, against independent
// methods: transforms against their definition, every vector path against the
// scalar words, sums of products against wide arithmetic, and products against
// schoolbook multiplication.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/arith/modular.hpp"
#include "engine/transform/ntt.hpp"
#include "engine/transform/series_product.hpp"
#include "test_support.hpp"

namespace nimparts {
namespace {

using testing::random_residues;
using testing::runnable_paths;

TEST(Transforms, RootsHaveTheRightOrder) {
    for (int q = 0; q < ntt_prime_count; ++q) {
        const Montgomery m = Montgomery::make(ntt_moduli[q]);
        const std::uint32_t root = m.power(ntt_generators[q], (ntt_moduli[q] - 1) >> ntt_max_log);
        EXPECT_EQ(m.power(root, std::uint64_t{1} << ntt_max_log), 1u);
        EXPECT_EQ(m.power(root, std::uint64_t{1} << (ntt_max_log - 1)), ntt_moduli[q] - 1);
    }
}

TEST(Transforms, ForwardMatchesDefinitionAndInverseUndoesIt) {
    std::mt19937_64 random(5);
    for (int q = 0; q < ntt_prime_count; ++q) {
        const NttTables tables = make_ntt_tables(q, 10);
        const Montgomery& m = tables.mont;
        const std::uint32_t p = m.modulus;
        for (int log_len : {1, 2, 3, 4, 5, 6, 10}) {
            const std::size_t len = std::size_t{1} << log_len;
            const auto input = random_residues(len, p, random);
            // Definition: X_k = sum_i x_i w^(i k), found at bit-reversed position k.
            const std::uint32_t w = m.power(ntt_generators[q], (p - 1) / len);
            std::vector<std::uint32_t> expected(len);
            for (std::size_t k = 0; k < len; ++k) {
                std::uint64_t sum = 0;
                for (std::size_t i = 0; i < len; ++i) sum = (sum + std::uint64_t{input[i]} * m.power(w, i * k)) % p;
                std::size_t reversed = 0;
                for (int b = 0; b < log_len; ++b) reversed |= ((k >> b) & 1) << (log_len - 1 - b);
                expected[reversed] = static_cast<std::uint32_t>(sum);
            }
            for (VectorPath path : testing::runnable_paths()) {
                auto data = input;
                ntt_forward(data.data(), log_len, tables, kernels_for(path));
                ASSERT_EQ(data, expected) << "prime " << p << " len " << len << " " << vector_path_name(path);
                ntt_inverse(data.data(), log_len, tables, kernels_for(path));
                for (std::size_t i = 0; i < len; ++i) {
                    ASSERT_EQ(data[i], std::uint64_t{input[i]} * len % p) << i;
                }
            }
        }
    }
}

// Longer transforms, where the levels beyond the registers go two at a time (an
// odd count leaves one alone): every path gives the scalar path's words, forward
// and back, over a transform prime and a prime of the run's kind.
TEST(Transforms, EveryPathGivesTheScalarWordsAtEveryLength) {
    std::mt19937_64 random(29);
    for (const NttTables& tables : {make_ntt_tables(0, 17), make_ntt_tables_for(make_modulus(2013265921u), 17)}) {
        for (int log_len = 5; log_len <= 17; ++log_len) {
            const auto input = random_residues(std::size_t{1} << log_len, tables.mont.modulus, random);
            auto forward = input;
            ntt_forward(forward.data(), log_len, tables, kernels_for(VectorPath::scalar));
            auto back = forward;
            ntt_inverse(back.data(), log_len, tables, kernels_for(VectorPath::scalar));
            for (VectorPath path : testing::runnable_paths()) {
                auto data = input;
                ntt_forward(data.data(), log_len, tables, kernels_for(path));
                ASSERT_EQ(data, forward) << "log " << log_len << " " << vector_path_name(path);
                ntt_inverse(data.data(), log_len, tables, kernels_for(path));
                ASSERT_EQ(data, back) << "log " << log_len << " " << vector_path_name(path);
            }
        }
    }
}

// The exponential's sums of products in the transform domain against plain
// 64-bit arithmetic: every term count (odd ones leave a term outside the pairs),
// lengths across the vector widths and the tile, residues up to the modulus
// minus one (random_residues gives many: where paired products come nearest
// to overflowing).
TEST(Transforms, SumsOfProductsMatchWideArithmetic) {
    std::mt19937_64 random(31);
    for (std::uint32_t prime : {ntt_moduli[0], 2013265921u, 2146959361u, 7340033u}) {
        const Montgomery mont = Montgomery::make(prime);
        // Each Montgomery product carries a factor 2^-32.
        const std::uint64_t unit = pow_mod(static_cast<std::uint32_t>((std::uint64_t{1} << 32) % prime), prime - 2, prime);
        for (std::size_t len : {1, 15, 16, 17, 512, 700, 1100}) {
            for (std::size_t terms : {1, 2, 3, 4, 15}) {
                auto a = random_residues(terms * len, prime, random), b = random_residues(terms * len, prime, random);
                std::vector<std::uint32_t> expected(len);
                for (std::size_t i = 0; i < len; ++i) {
                    std::uint64_t sum = 0;
                    for (std::size_t t = 0; t < terms; ++t) {
                        sum = (sum + std::uint64_t{a[t * len + i]} * b[(terms - 1 - t) * len + i] % prime) % prime;
                    }
                    expected[i] = static_cast<std::uint32_t>(sum * unit % prime);
                }
                for (VectorPath path : testing::runnable_paths()) {
                    std::vector<std::uint32_t> out(len, 12345);
                    pointwise_mul_sum_rows(out.data(), a.data(), b.data(), len, terms, mont, kernels_for(path));
                    ASSERT_EQ(out, expected) << "prime " << prime << " len " << len << " terms " << terms << " "
                                             << vector_path_name(path);
                }
            }
        }
    }
}

std::vector<std::uint32_t> schoolbook(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                                      std::size_t out_len, std::uint32_t prime) {
    std::vector<std::uint32_t> out(out_len, 0);
    for (std::size_t i = 0; i < a.size() && i < out_len; ++i) {
        for (std::size_t j = 0; j < b.size() && i + j < out_len; ++j) {
            out[i + j] = static_cast<std::uint32_t>((out[i + j] + std::uint64_t{a[i]} * b[j]) % prime);
        }
    }
    return out;
}

TEST(SeriesProduct, MatchesSchoolbook) {
    std::mt19937_64 random(17);
    for (std::uint32_t prime : {3u, 101u, 998244353u, 2147483647u}) {
        for (std::size_t len : {1, 2, 7, 31, 32, 33, 255, 256, 257, 700}) {
            const auto a = random_residues(len, prime, random), b = random_residues(len + 3, prime, random);
            const auto expected = schoolbook(a, b, len, prime);
            for (VectorPath path : testing::runnable_paths()) {
                EXPECT_EQ(multiply_series(a, b, len, make_modulus(prime), kernels_for(path)), expected)
                    << "prime " << prime << " len " << len << " " << vector_path_name(path);
            }
        }
        // All-maximal residues give the largest exact coefficients.
        const std::vector<std::uint32_t> top(1024, prime - 1);
        EXPECT_EQ(multiply_series(top, top, 2047, make_modulus(prime), kernels_for(default_vector_path())), schoolbook(top, top, 2047, prime));
    }
}

}  // namespace
}  // namespace nimparts
