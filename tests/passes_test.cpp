// Every vector path leaves exactly the words of the scalar pass, for every stride
// from 8 to N, on random buffers, including the block and tail boundaries.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <random>
#include <vector>

#include "engine/arith/kernels.hpp"
#include "engine/series/passes.hpp"
#include "test_support.hpp"

namespace nimparts {
namespace {

// Larger than the largest prime used here, 2147483647, so no residue below a prime can equal it
// and be mistaken for an untouched spare word.
constexpr std::uint32_t spare_sentinel = 0xDEADBEEFu;

// Words 0 to n hold residues below the prime and the seven after them hold the sentinel: n = 8
// gives 16 words, with 9 to 15 spare. The generator is taken by reference, so successive buffers
// differ while a fixed seed keeps every run repeatable.
std::vector<std::uint32_t> random_buffer(std::int32_t n, std::uint32_t prime, std::mt19937_64& random) {
    std::uniform_int_distribution<std::uint32_t> residue(0, prime - 1);
    std::vector<std::uint32_t> words(static_cast<std::size_t>(n) + 8, spare_sentinel);
    for (std::int32_t i = 0; i <= n; ++i) {
        // Mostly extremes, so that sums reach PRIME exactly and differences wrap.
        const auto pick = random() % 4;
        // A quarter of the picks are 0, a quarter prime - 1, and the rest uniform. With 101, the
        // difference 0 - 100 has to wrap to 1.
        words[i] = pick == 0 ? 0 : pick == 1 ? prime - 1 : residue(random);
    }
    return words;
}

TEST(Passes, EveryPathMatchesScalarForEveryStride) {
    const auto paths = testing::runnable_paths();
    if (paths.size() == 1) GTEST_SKIP() << "this processor runs only the scalar path";
    std::mt19937_64 random(2024);
    for (std::uint32_t prime : {3u, 101u, 2147483647u}) {
        const Modulus modulus = make_modulus(prime);
        for (std::int32_t n = 8; n <= 100; ++n) {
            // Strides start at 8 because a block of eight lanes with a shorter one would need
            // words that the same block is still producing. At j = n only word n has a source,
            // word 0.
            for (std::int32_t j = 8; j <= n; ++j) {
                for (PassOp op : {PassOp::sum, PassOp::difference}) {
                    const auto start = random_buffer(n, prime, random);
                    auto expected = start;
                    scalar_pass(expected.data(), j, n, modulus, op);
                    for (VectorPath path : paths) {
                        auto words = start;
                        run_pass(kernels_for(path), words.data(), j, n, modulus, op);
                        ASSERT_EQ(words, expected)
                            << vector_path_name(path) << " n=" << n << " j=" << j
                            << " prime=" << prime << (op == PassOp::sum ? " sum" : " difference");
                        // Equality with the scalar result would miss an overrun that both passes
                        // share, so the spare words are also checked against the sentinel itself.
                        for (std::int32_t i = n + 1; i < n + 8; ++i) {
                            ASSERT_EQ(words[i], spare_sentinel) << "spare word " << i << " touched";
                        }
                    }
                }
            }
        }
    }
}

// Two passes fused into one sweep leave the words of the two in turn, eight
// lanes wide and, where the processor has them, sixteen.
TEST(Passes, PairPassMatchesTwoScalarPasses) {
    if (!vector_path_supported(VectorPath::avx2)) GTEST_SKIP() << "no AVX2";
    const bool wide = vector_path_supported(VectorPath::avx512);
    if (!wide) std::cout << "note: no AVX-512 here, so the sixteen-lane pairs are not tested\n";
    std::mt19937_64 random(31);
    for (std::uint32_t prime : {3u, 101u, 2147483647u}) {
        const Modulus modulus = make_modulus(prime);
        std::vector<std::int32_t> lengths;
        for (std::int32_t n = 8; n <= 100; ++n) lengths.push_back(n);
        lengths.insert(lengths.end(), {161, 200, 257});
        for (std::int32_t n : lengths) {
            std::vector<std::pair<std::int32_t, std::int32_t>> strides;
            for (std::int32_t a = 8; a < n; ++a) strides.emplace_back(a, a + 1);
            for (auto [a, b] : {std::pair{8, 20}, std::pair{9, 40}, std::pair{8, 100}, std::pair{30, 31},
                                std::pair{16, 17}, std::pair{16, 50}, std::pair{40, 120}}) {
                // A pair is kept only if its larger stride fits: n = 100 keeps (8, 100) but drops
                // (40, 120), which runs only at 161, 200 and 257.
                if (b <= n) strides.emplace_back(a, b);
            }
            for (auto [a, b] : strides) {
                for (PassOp op_a : {PassOp::sum, PassOp::difference}) {
                    for (PassOp op_b : {PassOp::sum, PassOp::difference}) {
                        auto expected = random_buffer(n, prime, random);
                        const auto start = expected;
                        scalar_pass(expected.data(), a, n, modulus, op_a);
                        // The second pass reads words the first has already changed, so the fused
                        // sweep must feed finished words of stride a into stride b.
                        scalar_pass(expected.data(), b, n, modulus, op_b);
                        auto words = start;
                        pass_avx2_kernels.pair_pass(words.data(), a, b, n, modulus, op_a, op_b);
                        ASSERT_EQ(words, expected) << "n=" << n << " a=" << a << " b=" << b;
                        // Sixteen lanes need both strides to be at least 16, or a block would
                        // depend on its own results. Testing a is enough, since b is larger in
                        // every pair.
                        if (wide && a >= 16) {
                            words = start;
                            pass_avx512_kernels.pair_pass(words.data(), a, b, n, modulus, op_a, op_b);
                            ASSERT_EQ(words, expected) << "sixteen lanes n=" << n << " a=" << a << " b=" << b;
                            for (std::int32_t i = n + 1; i < n + 8; ++i) ASSERT_EQ(words[i], spare_sentinel);
                        }
                    }
                }
            }
        }
    }
}

// A pass is a product by 1/(1 -+ x^j): multiplying back by (1 -+ x^j) must
// restore the buffer, on every path and for strides of every kind.
TEST(Passes, PassInvertsMultiplicationByBinomial) {
    // Here scalar_pass is not the reference: each pass is undone word by word, so a mistake common
    // to all paths would show too. Strides below 8 are covered as well.
    std::mt19937_64 random(99);
    const std::uint32_t prime = 2147483647u;
    const Modulus modulus = make_modulus(prime);
    const std::int32_t n = 200;
    for (VectorPath path : testing::runnable_paths()) {
        for (std::int32_t j : {1, 2, 7, 8, 9, 15, 16, 17, 31, 64, 199, 200}) {
            for (PassOp op : {PassOp::sum, PassOp::difference}) {
                const auto start = random_buffer(n, prime, random);
                auto words = start;
                run_pass(kernels_for(path), words.data(), j, n, modulus, op);
                // Undoing runs downwards so that word i - j still holds its value from after the
                // pass. With j = 1, a sum turns 1, 2, 3 into 1, 3, 6; going down gives 6 - 3 = 3,
                // then 3 - 1 = 2. Going up would restore the 2 first and then compute 6 - 2 = 4.
                for (std::int32_t i = n; i >= j; --i) {
                    words[i] = op == PassOp::sum ? sub_mod(words[i], words[i - j], prime)
                                                 : add_mod(words[i], words[i - j], prime);
                }
                ASSERT_EQ(words, start) << vector_path_name(path) << " j=" << j;
            }
        }
    }
}

}  // namespace
}  // namespace nimparts
