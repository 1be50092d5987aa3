// Whole sweeps: the worked series, the independent brute-force count, every
// vector path, thread counts, and partial ranges adding up to the full run
// (the stream's rounds, claims and primes are stream_test.cpp).
#include <gtest/gtest.h>

#include <omp.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <thread>
#include <tuple>
#include <vector>

#include "brute_force.hpp"
#include "engine/series/passes_builder.hpp"
#include "engine/series/rep_signs.hpp"
#include "engine/sweep/sweep.hpp"
#include "test_support.hpp"

namespace nimparts {
namespace {

using testing::make_params;
using testing::runnable_paths;
using testing::sweep_values;

std::vector<std::uint32_t> even_coefficients_of(std::int32_t r, const RunParams& params,
                                                VectorPath path) {
    std::vector<std::uint32_t> words(work_buffer_words(params));
    build_rep_series(r, params, kernels_for(path), make_modulus(params.prime), words);
    std::vector<std::uint32_t> row(row_length(params), 0);
    add_even_coefficients(words, row, params.n, params.prime);
    return row;
}

// The expected values follow the parity of the bits that r shares with j / 2. For r = 3 and j = 6,
// 3 & 3 has two bits set, which gives 0; for r = 2 and j = 6, 2 & 3 has one, which gives 1.
TEST(Sweep, RepresentationParity) {
    EXPECT_EQ(rep_parity(0, 12345), 0);
    EXPECT_EQ(rep_parity(5, 1), 0);  // bit 0 of j never counts
    EXPECT_EQ(rep_parity(1, 2), 1);
    EXPECT_EQ(rep_parity(1, 3), 1);
    EXPECT_EQ(rep_parity(3, 6), 0);
    EXPECT_EQ(rep_parity(3, 7), 0);
    EXPECT_EQ(rep_parity(2, 6), 1);
}

TEST(Sweep, WorkedSeriesForTen) {
    const RunParams params = make_params(10, 101);
    const std::vector<std::vector<std::uint32_t>> expected = {
        {1, 2, 5, 11, 21, 38}, {1, 0, 1, 1, 100, 4}, {1, 2, 3, 3, 1, 0}, {1, 0, 100, 1, 3, 99}};
    for (VectorPath path : runnable_paths()) {
        for (std::int32_t r = 0; r < 4; ++r) {
            EXPECT_EQ(even_coefficients_of(r, params, path), expected[r]) << "r=" << r;
        }
    }
    // Undivided sums with one thread, then the normalized full run.
    RunParams partial = params;
    partial.set = range_set(0, 3);  // not full, so nothing is divided
    EXPECT_EQ(sweep_values(partial, VectorPath::scalar, 1),
              (std::vector<std::uint64_t>{3, 4, 9, 15, 21, 42}));
    EXPECT_EQ(sweep_values(params, VectorPath::scalar, 1),
              (std::vector<std::uint64_t>{1, 1, 2, 4, 6, 10}));
}

// Series started from the shared product of the small strides equal series built
// from scratch, for every pattern of those strides' signs.
TEST(Sweep, PrefixOfSmallStridesChangesNothing) {
    for (std::int32_t n : {16, 17, 40, 64, 100, 1000}) {
        const RunParams params = make_params(n, 1000003);
        for (VectorPath path : runnable_paths()) {
            const Modulus modulus = make_modulus(params.prime);
            const PassPrefix prefix = make_pass_prefix(params, kernels_for(path), modulus);
            EXPECT_GT(prefix.length, 0) << n;
            std::vector<std::uint32_t> a(work_buffer_words(params)), b(work_buffer_words(params));
            for (std::int32_t r = 0; r < representation_count(params); r += 3) {
                build_rep_series(r, params, kernels_for(path), modulus, a);
                build_rep_series(r, params, kernels_for(path), modulus, b, &prefix);
                ASSERT_EQ(a, b) << "n=" << n << " r=" << r;
            }
        }
    }
}

TEST(Sweep, SmallestBoundsRunOnlyTheFirstRepresentation) {
    // With M = 2 there is M/2 = 1 representation and the one part below M is 1. Its series is 1 /
    // (1 - q), whose coefficients are all 1.
    for (std::int32_t n : {2, 3}) {
        const RunParams params = make_params(n, 101);
        ASSERT_EQ(params.m, 2);
        EXPECT_EQ(even_coefficients_of(0, params, VectorPath::scalar),
                  std::vector<std::uint32_t>(row_length(params), 1));
    }
}

TEST(Sweep, FullRunsMatchBruteForceOnEveryPath) {
    // Entry k does not depend on the bound, so one count up to 200 serves every smaller n in the
    // loop.
    const auto exact = testing::brute_force_counts(200);
    // The primes run from the smallest odd one to 2^31 - 1, the largest below 2^31. They must be
    // odd, since a full run is divided by M/2, a power of two that needs an inverse.
    for (std::uint32_t prime : {3u, 5u, 101u, 65537u, 2147483647u}) {
        // The bounds sit on and beside powers of two, where M changes: 127 gives M = 64 and 32
        // representations, 128 gives M = 128 and 64 representations. The smallest bounds have
        // fewer representations than the three threads used.
        for (std::int32_t n : {2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 23, 31, 32, 33, 63, 64, 65, 100,
                               127, 128, 129, 200}) {
            const RunParams params = make_params(n, prime);
            for (VectorPath path : runnable_paths()) {
                const auto values = sweep_values(params, path, 3);
                // Checked first and fatally, because the loop below indexes the brute-force counts
                // by the size of this result.
                ASSERT_EQ(values.size(), static_cast<std::size_t>(n / 2 + 1));
                for (std::size_t k = 0; k < values.size(); ++k) {
                    ASSERT_EQ(values[k], exact[k] % prime)
                        << "n=" << n << " prime=" << prime << " k=" << k << " "
                        << vector_path_name(path);
                }
            }
        }
    }
}

TEST(Sweep, ResultDoesNotDependOnThreadsOrPath) {
    // Larger bounds, where most passes are blocked; compared with one scalar thread.
    for (std::int32_t n : {257, 1000, 1023}) {
        const RunParams params = make_params(n, 2147483647u);
        // These bounds lie beyond the brute-force count, so the simplest configuration stands in
        // as the reference.
        const auto reference = sweep_values(params, VectorPath::scalar, 1);
        for (VectorPath path : runnable_paths()) {
            for (int threads : {1, 2, 7, 16}) {
                EXPECT_EQ(sweep_values(params, path, threads), reference)
                    << "n=" << n << " threads=" << threads << " " << vector_path_name(path);
            }
        }
    }
}

TEST(Sweep, DisjointRangesAddUpToTheFullRun) {
    const std::uint32_t prime = 1000003u;
    const RunParams full = make_params(300, prime);  // M = 256, 128 representations
    const auto whole = sweep_values(full, VectorPath::scalar, 2);
    const std::vector<std::pair<std::int32_t, std::int32_t>> pieces = {{0, 1}, {1, 50}, {50, 127}, {127, 128}};
    std::vector<std::uint64_t> sum(whole.size(), 0);
    for (auto [start, end] : pieces) {
        RunParams part = full;
        part.set = range_set(start, end);
        const auto values = sweep_values(part, runnable_paths().back(), 5);
        for (std::size_t k = 0; k < sum.size(); ++k) sum[k] = (sum[k] + values[k]) % prime;
    }
    const std::uint64_t factor = inverse_mod(128, prime);
    for (auto& value : sum) value = mul_mod(value, factor, prime);
    EXPECT_EQ(sum, whole);
}

// Rounds closed after every item of thread 0, stopped after a few: the rows then
// hold exactly the representations reported finished (the sweep of that set
// alone), each round's set extends the last, and rounds run to the end give the
// whole run. Items of every size (the ranges cut some groups of eight into
// smaller items).

TEST(Sweep, EmptyAndInvertedRangesLeaveRowsZero) {
    RunParams params = make_params(10, 101);
    for (auto [start, end] : {std::pair{2, 2}, std::pair{4, 0}, std::pair{2147483647, -2147483647 - 1}}) {
        params.set = range_set(start, end);
        EXPECT_EQ(sweep_values(params, VectorPath::scalar, 4), std::vector<std::uint64_t>(6, 0));
    }
}

// The rows handed in decide the team, whatever OpenMP's own setting says: two
// rows under a setting of eight threads sum what one row does.
TEST(Sweep, TheRowsDecideTheTeam) {
    const RunParams params = make_params(600, 1000003);
    ThreadSums one(1, std::vector<std::uint32_t>(row_length(params), 0));
    omp_set_num_threads(1);
    testing::sweep_into_rows(params, one, VectorPath::scalar);
    omp_set_num_threads(8);
    ThreadSums two(2, std::vector<std::uint32_t>(row_length(params), 0));
    testing::sweep_into_rows(params, two, VectorPath::scalar);
    EXPECT_EQ(testing::columns_modulo(params, two), testing::columns_modulo(params, one));
}

}  // namespace
}  // namespace nimparts
