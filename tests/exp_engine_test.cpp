// The exponential engine against independent methods: the exponential against
// its recurrence evaluated directly, whole runs against the passes, and groups
// and pairs against the single representations they sum (the transforms and
// products it rests on are transform_test.cpp).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/series/exp_builder.hpp"
#include "engine/series/grouping.hpp"
#include "engine/arith/modular.hpp"
#include "engine/series/passes_builder.hpp"
#include "engine/sweep/sweep.hpp"
#include "engine/series/exp_series.hpp"
#include "engine/transform/ntt.hpp"
#include "engine/transform/series_product.hpp"
#include "test_support.hpp"

namespace nimparts {
namespace {

using testing::make_params;
using testing::runnable_paths;
using testing::random_residues;
using testing::sweep_values;

// exp(L) by its recurrence m f_m = sum_i i l_i f_{m-i}, evaluated directly.
std::vector<std::uint32_t> direct_exp(const std::vector<std::uint32_t>& log_series, std::uint32_t prime) {
    const std::size_t len = log_series.size();
    std::vector<std::uint32_t> f(len, 0);
    f[0] = 1;
    for (std::size_t m = 1; m < len; ++m) {
        std::uint64_t sum = 0;
        for (std::size_t i = 1; i <= m; ++i) {
            const std::uint64_t weight = std::uint64_t{log_series[i]} * i % prime;
            sum = (sum + weight * f[m - i]) % prime;
        }
        f[m] = static_cast<std::uint32_t>(sum * inverse_mod(m, prime) % prime);
    }
    return f;
}

TEST(Exponential, MatchesTheDirectRecurrence) {
    std::mt19937_64 random(23);
    // 7937 = 31 * 2^8 + 1, 4481 = 35 * 2^7 + 1 and 4289 = 67 * 2^6 + 1 carry
    // transforms only a half, a quarter or an eighth as long as the longest
    // series here take over one prime.
    for (std::uint32_t prime : {1031u, 4289u, 4481u, 7937u, 65537u, 2147483647u}) {
        // Every length up to 70 gives every size of the blocks finished one
        // coefficient at a time, and both sides of their windows of 16; lengths
        // just past a power of two end in a short last block, which is finished
        // directly.
        std::vector<std::size_t> lengths = {129, 513, 1000, 1025, 1027, 1029, 4100};
        for (std::size_t len = 1; len <= 70; ++len) lengths.push_back(len);
        // The tool's series all have l_1 = 1, which the vector paths' chain
        // relies on; any other l_1 takes the plain recurrence.
        for (const bool unit_first : {true, false}) {
            for (std::size_t len : lengths) {
                if (len > prime) continue;  // needs PRIME > N
                auto log_series = random_residues(len, prime, random);
                log_series[0] = 0;
                if (unit_first && len > 1) log_series[1] = 1;
                const auto expected = direct_exp(log_series, prime);
                for (VectorPath path : runnable_paths()) {
                    ASSERT_EQ(exp_series(log_series, make_modulus(prime), kernels_for(path)), expected)
                        << "prime " << prime << " len " << len << " " << vector_path_name(path);
                    if (exp1_allows(static_cast<std::int32_t>(len - 1), prime)) {
                        ASSERT_EQ(exp_series(log_series, make_modulus(prime), kernels_for(path), ExpTransforms::one_prime), expected)
                            << "one prime " << prime << " len " << len << " " << vector_path_name(path);
                    }
                }
            }
        }
    }
}

TEST(Exponential, RefusesWhatItCannotDo) {
    EXPECT_THROW(make_exp_plan(100, make_modulus(97), kernels_for(VectorPath::scalar)), std::domain_error);
    EXPECT_THROW(make_exp_plan(1 << 26, make_modulus(2147483647u), kernels_for(VectorPath::scalar)), std::length_error);
    // The tool asks exp_engine_supports before any plan is made: its bounds are
    // the ones that matter, on both sides.
    EXPECT_TRUE(exp_engine_supports(make_params((1 << 26) - 1, 2147483647u)));
    EXPECT_FALSE(exp_engine_supports(make_params(1 << 26, 2147483647u)));
    EXPECT_TRUE(exp_engine_supports(make_params(1008, 1009)));
    EXPECT_FALSE(exp_engine_supports(make_params(1009, 1009)));
    RunParams params = make_params(1000, 997);
    EXPECT_FALSE(exp_engine_supports(params));
    EXPECT_EQ(choose_engine(params, kernels_for(VectorPath::avx2)), SeriesEngine::passes);
    params = make_params(1000, 1009);
    EXPECT_TRUE(exp_engine_supports(params));
    // In groups of four the exponential is ahead of the passes from N = 16 on
    // (exp_bench's Crossover).
    EXPECT_EQ(choose_engine(make_params(100, 101), kernels_for(VectorPath::avx2)), SeriesEngine::exp);
    EXPECT_EQ(choose_engine(make_params(100000, 2147483647u), kernels_for(VectorPath::avx2)), SeriesEngine::exp);
    // Groups where the engine builds them and M allows, pairs for the passes:
    // sixteen at N = M, where their top series is short (exp_bench's GroupRatio).
    EXPECT_EQ(choose_group(make_params(65536, 2147483647u), kernels_for(VectorPath::avx2), SeriesEngine::exp), 16);
    EXPECT_EQ(choose_group(make_params(98304, 2147483647u), kernels_for(VectorPath::avx2), SeriesEngine::exp), 8);
    EXPECT_EQ(choose_group(make_params(65536, 2147483647u), kernels_for(VectorPath::avx2), SeriesEngine::passes), 2);
    EXPECT_EQ(supported_group(make_params(7, 11), SeriesEngine::exp, 4), 2);  // M = 4: no groups
    EXPECT_EQ(supported_group(make_params(15, 17), SeriesEngine::exp, 8), 4);  // M = 8: none of eight
    EXPECT_EQ(supported_group(make_params(16, 17), SeriesEngine::exp, 8), 8);
    EXPECT_EQ(supported_group(make_params(16, 17), SeriesEngine::passes, 8), 2);
    EXPECT_EQ(supported_group(make_params(31, 37), SeriesEngine::exp1, 16), 8);  // M = 16: none of sixteen
    EXPECT_EQ(supported_group(make_params(32, 37), SeriesEngine::exp1, 16), 16);
    EXPECT_EQ(supported_group(make_params(3, 5), SeriesEngine::exp, 4), 1);   // M = 2: no pairs
}

std::vector<std::uint64_t> engine_values(RunParams params, SeriesEngine engine, VectorPath path, int threads,
                                         int group = 4) {
    ThreadSums sums = testing::rows_for(params, threads);
    testing::sweep_into_rows(params, sums, path, engine, group);
    return testing::columns_modulo(params, sums);
}

// A run of N with PRIME over [rstart, rend) (rend -1: to the end).
struct RunCase {
    std::int32_t n;
    std::uint32_t prime;
    std::int32_t rstart, rend;
};

// Every path and item size of engine against the passes, scalar and one at a time.
void expect_matches_the_passes(SeriesEngine engine, const std::vector<RunCase>& cases) {
    for (const auto& c : cases) {
        RunParams params = make_params(c.n, c.prime);
        params.set = range_set(c.rstart, c.rend >= 0 ? c.rend : representation_count(params));
        ASSERT_FALSE(series_engine(engine).refusal(params)) << c.n << " " << c.prime;
        const auto expected = engine_values(params, SeriesEngine::passes, VectorPath::scalar, 2, 1);
        for (VectorPath path : runnable_paths()) {
            for (int group : {1, 2, 4, 8, 16}) {
                EXPECT_EQ(engine_values(params, engine, path, 3, group), expected)
                    << series_engine(engine).name << " n " << c.n << " prime " << c.prime << " "
                    << vector_path_name(path) << " group " << group;
            }
        }
    }
}

TEST(Exponential, WholeRunsMatchThePasses) {
    expect_matches_the_passes(SeriesEngine::exp, {
        {2, 3, 0, -1},        {3, 5, 0, -1},          {10, 11, 0, -1},       {31, 37, 0, -1},
        {32, 2147483647u, 0, -1}, {63, 67, 0, -1},    {64, 65537, 5, 20},    {255, 257, 0, -1},
        {256, 257, 0, -1},    {511, 521, 100, 200},   {1024, 1031, 0, -1},   {2047, 2053, 1000, 1024},
        {3000, 2147483647u, 7, 300},
    });
}

// The exponential over PRIME itself, for primes that carry its transforms (from
// just enough, 2^k exactly, to far more) and for N around the transform lengths,
// against the passes: singles and pairs, ranges that cut pairs, every path.
TEST(ExponentialOnePrime, WholeRunsMatchThePasses) {
    expect_matches_the_passes(SeriesEngine::exp1, {
        {2, 3, 0, -1},     {10, 17, 0, -1},         {31, 97, 0, -1},        {32, 193, 0, -1},
        {63, 257, 0, -1},  {64, 65537, 5, 20},      {255, 257, 0, -1},      {511, 7681, 100, 200},
        {1024, 12289, 0, -1}, {2047, 786433, 1000, 1024}, {3000, 2013265921u, 7, 300},
        {4095, 998244353u, 0, -1},
        // Primes whose transforms fall one to three doublings short of the
        // longest the series would take: the top level splits into 32, 64 or 128
        // sub-blocks.
        {1024, 1217, 0, -1},  {2047, 2689, 1000, 1024},  {3000, 3457, 7, 300},
        {4095, 2147477249u, 0, -1}, {4095, 4289, 100, 400},
    });
}

TEST(ExponentialOnePrime, TakesOnlyPrimesThatCarryItsTransforms) {
    // N = 4096: the longest transform has 2^10 points, 2^7 with the top level
    // split into 128 sub-blocks.
    EXPECT_EQ(exp_transform_log(4096), 10);
    EXPECT_EQ(exp_shortest_transform_log(4096), 7);
    for (const std::uint32_t carried : {12289u /* 3 * 2^12 + 1 */, 7681u /* 15 * 2^9 + 1 */, 7937u /* 31 * 2^8 + 1 */,
                                        4481u /* 35 * 2^7 + 1 */}) {
        EXPECT_FALSE(series_engine(SeriesEngine::exp1).refusal(make_params(4096, carried))) << carried;
    }
    for (const std::uint32_t short_of_it : {4289u /* 67 * 2^6 + 1 */, 4099u /* 2 * 2049 + 1 */}) {
        const auto why = series_engine(SeriesEngine::exp1).refusal(make_params(4096, short_of_it));
        ASSERT_TRUE(why) << short_of_it;
        EXPECT_NE(why->find("divisible by 2^7"), std::string::npos) << *why;
    }
    EXPECT_TRUE(series_engine(SeriesEngine::exp1).refusal(make_params(4096, 4093)));  // PRIME <= N
    // Where it is allowed it is the engine auto takes at large N.
    EXPECT_EQ(choose_engine(make_params(100000, 998244353u), kernels_for(VectorPath::avx2)), SeriesEngine::exp1);
    EXPECT_EQ(choose_engine(make_params(100000, 2147483647u), kernels_for(VectorPath::avx2)), SeriesEngine::exp);
}

// Pairs r, r + M/4 and groups r + b M/8 against every representation on its
// own, for both engines: whole runs, ranges that cut pairs and groups, N = M
// and N = 2M - 1, the smallest M.
TEST(Items, SameSumsAsSingleRepresentations) {
    struct Case {
        std::int32_t n, rstart, rend;  // rend -1: to the end
    };
    const std::vector<Case> cases = {
        {4, 0, -1},   {7, 0, -1},   {8, 0, -1},   {15, 1, -1},  {16, 0, -1},  {31, 0, 3},   {64, 3, 13},
        {127, 0, -1}, {128, 5, 40}, {1000, 0, -1}, {1023, 100, 400}, {2047, 0, -1}, {2048, 511, 513},
        // A few coefficients of a correction past M are summed directly, more
        // come from a transform: both sides of that choice.
        {82, 0, -1},  {1124, 0, -1}, {1125, 200, 300}, {1600, 0, -1}, {1900, 3, 500},
    };
    for (std::uint32_t prime : {3u, 2147483647u}) {
        for (const auto& c : cases) {
            RunParams params = make_params(c.n, prime);
            params.set = range_set(c.rstart, c.rend >= 0 ? c.rend : representation_count(params));
            for (SeriesEngine engine : {SeriesEngine::passes, SeriesEngine::exp}) {
                if (engine == SeriesEngine::exp && !exp_engine_supports(params)) continue;
                const auto expected = engine_values(params, engine, VectorPath::scalar, 2, 1);
                for (VectorPath path : runnable_paths()) {
                    for (int group : {2, 4, 8, 16}) {
                        EXPECT_EQ(engine_values(params, engine, path, 3, group), expected)
                            << "n " << c.n << " prime " << prime << " range " << c.rstart << ".." << c.rend
                            << (engine == SeriesEngine::exp ? " exp " : " passes ") << vector_path_name(path)
                            << " group " << group;
                    }
                }
            }
        }
    }
}

// The group identities themselves, one group at a time: for every N in [M, 2M)
// at small M, a group's even coefficients equal the sum of its 4, 8 or 16 series,
// each built by the passes (which know nothing of the identity).
TEST(Grouping, OneGroupIsTheSumOfItsSeries) {
    for (int size : {4, 8, 16}) {
        for (std::int32_t m = 2 * size; m <= 256; m *= 2) {
            for (std::int32_t n = m; n < 2 * m; n += (m <= 64 ? 1 : 7)) {
                const RunParams params = make_params(n, 998244353u);
                const SeriesRun passes = series_engine(SeriesEngine::passes).prepare(params, make_modulus(params.prime), kernels_for(VectorPath::scalar), 1);
                const SeriesThread single = passes.make_thread();
                for (SeriesEngine engine : {SeriesEngine::exp, SeriesEngine::exp1}) {
                    for (VectorPath path : runnable_paths()) {
                        const SeriesRun run = series_engine(engine).prepare(params, make_modulus(params.prime), kernels_for(path), size);
                        const SeriesThread builder = run.make_thread();
                        const std::int32_t step = m / (2 * size);
                        for (std::int32_t r = 0; r < step; r += std::max(1, step / 4)) {
                            std::vector<std::uint32_t> words(work_buffer_words(params), 0), one(words.size(), 0);
                            builder.group(size, r, words);
                            std::vector<std::uint32_t> expected(words.size(), 0);
                            for (int b = 0; b < size; ++b) {
                                std::fill(one.begin(), one.end(), 0u);
                                single.single(r + b * step, one);
                                for (std::int32_t k = 0; k <= n; k += 2) {
                                    expected[k] = add_mod(expected[k], one[k], params.prime);
                                }
                            }
                            for (std::int32_t k = 0; k <= n; k += 2) {
                                ASSERT_EQ(words[k], expected[k])
                                    << "size " << size << " M " << m << " N " << n << " r " << r << " x^" << k
                                    << (engine == SeriesEngine::exp ? " exp " : " exp1 ") << vector_path_name(path);
                            }
                        }
                    }
                }
            }
        }
    }
}

// At lengths where the exact square's weights are large (n C^2/2 near 2^40)
// and the products' last passes long: a group of sixteen against its two
// groups of eight, and a group of eight against its two groups of four and its
// four pairs, at N = M and beyond.
TEST(Grouping, LargeGroupsAgreeWithSmallerItems) {
    for (std::int32_t n : {1 << 16, (1 << 16) + 9000}) {
        const RunParams params = make_params(n, 2013265921u);
        for (VectorPath path : runnable_paths()) {
            const SeriesThread builder = series_engine(SeriesEngine::exp1).prepare(params, make_modulus(params.prime), kernels_for(path), 16).make_thread();
            std::vector<std::uint32_t> sixteen(work_buffer_words(params), 0), eight(sixteen.size(), 0),
                four(sixteen.size(), 0), two(sixteen.size(), 0), part(sixteen.size(), 0);
            const std::int32_t r = 1234 % (params.m / 32), step = params.m / 16;
            builder.group(16, r, sixteen);
            for (int b : {0, 1}) {
                builder.group(8, r + b * params.m / 32, part);
                for (std::int32_t k = 0; k <= n; k += 2) eight[k] = add_mod(eight[k], part[k], params.prime);
            }
            for (std::int32_t k = 0; k <= n; k += 2) {
                ASSERT_EQ(sixteen[k], eight[k]) << "N " << n << " x^" << k << " " << vector_path_name(path);
            }
            std::fill(eight.begin(), eight.end(), 0u);
            builder.group(8, r, eight);
            for (int b : {0, 1}) {
                builder.group(4, r + b * step, part);
                for (std::int32_t k = 0; k <= n; k += 2) four[k] = add_mod(four[k], part[k], params.prime);
            }
            for (int b : {0, 1, 2, 3}) {
                builder.pair(r + b * step, part);
                for (std::int32_t k = 0; k <= n; k += 2) two[k] = add_mod(two[k], part[k], params.prime);
            }
            for (std::int32_t k = 0; k <= n; k += 2) {
                ASSERT_EQ(four[k], two[k]) << "N " << n << " x^" << k << " " << vector_path_name(path);
                ASSERT_EQ(eight[k], two[k]) << "N " << n << " x^" << k << " " << vector_path_name(path);
            }
        }
    }
}

// With the largest PRIME, where the terms' products by their coefficients come
// nearest 2^32 before their last correction, and N near 2M, where the groups
// have the most terms (groups of eight and sixteen); and where the scalar
// weights of the square's half products need their full bias (groups of four at
// N = M = 16384, V = 4096, with the smallest PRIME above N): groups against
// pairs, on the scalar path too.
TEST(Grouping, LargestPrimeAndLargeSquaresStayExact) {
    struct Case {
        std::int32_t n;
        std::uint32_t prime;
        int group;
    };
    for (const Case& c : {Case{1792, 2147483647u, 8}, Case{2047, 2147483647u, 8}, Case{7400, 2147483647u, 8},
                          Case{2047, 2147483647u, 16}, Case{7400, 2147483647u, 16}, Case{16384, 16411u, 4}}) {
        const RunParams params = make_params(c.n, c.prime);
        const std::int32_t size = c.group, step = params.m / (2 * size);
        for (SeriesEngine engine : {SeriesEngine::exp}) {
            for (VectorPath path : runnable_paths()) {
                const SeriesThread builder = series_engine(engine).prepare(params, make_modulus(params.prime), kernels_for(path), size).make_thread();
                const SeriesThread pairs = series_engine(engine).prepare(params, make_modulus(params.prime), kernels_for(VectorPath::scalar), 2).make_thread();
                for (const std::int32_t r : {0, step / 2 + 1, step - 1}) {
                    std::vector<std::uint32_t> group(work_buffer_words(params), 0), sum(group.size(), 0),
                        part(group.size(), 0);
                    builder.group(size, r, group);
                    for (int b = 0; b < size / 2; ++b) {
                        std::fill(part.begin(), part.end(), 0u);
                        pairs.pair(r + b * step, part);
                        for (std::int32_t k = 0; k <= c.n; k += 2) sum[k] = add_mod(sum[k], part[k], params.prime);
                    }
                    for (std::int32_t k = 0; k <= c.n; k += 2) {
                        ASSERT_EQ(group[k], sum[k]) << "group " << size << " N " << c.n << " PRIME " << c.prime
                                                    << " r " << r << " x^" << k << " " << vector_path_name(path);
                    }
                }
            }
        }
    }
}

// Each path's group kernels against the scalar ones on random residues, where
// their blocks meet the edges: shifts just below and above the block widths,
// stretches of every length around a block, sums of every short length; with
// the largest PRIME and one near N.
TEST(Grouping, KernelsOfEveryWidthGiveTheScalarWords) {
    std::mt19937_64 random(39);
    const GroupKernels& scalar = group_scalar_kernels;
    for (VectorPath path : runnable_paths()) {
        const GroupKernels& kernels = *kernels_for(path).groups;
        for (std::uint32_t prime : {2147483647u, 4099u}) {
            for (std::int64_t s1 : {1, 7, 8, 15, 16, 17, 31, 32, 33, 48}) {
                for (std::int64_t s2 : {s1, s1 + 1, 2 * s1 + 5, 3 * s1, 3 * s1 + 16}) {
                    for (std::int64_t degree : {s1 - 1, s1, s1 + 15, s2 + 16, s1 + s2 - 1, s1 + s2 + 17, 3 * s2 + 40}) {
                        for (bool negative : {false, true}) {
                            const std::vector<std::uint32_t> start = random_residues(degree + 1, prime, random);
                            auto want = start, got = start;
                            scalar.factor_pair_pass(want.data(), s1, s2, degree, negative, make_modulus(prime));
                            kernels.factor_pair_pass(got.data(), s1, s2, degree, negative, make_modulus(prime));
                            ASSERT_EQ(got, want) << vector_path_name(path) << " pair " << s1 << "," << s2 << " degree "
                                                 << degree << " negative " << negative << " PRIME " << prime;
                            want = start, got = start;
                            scalar.factor_pass(want.data(), s2, degree, negative, make_modulus(prime));
                            kernels.factor_pass(got.data(), s2, degree, negative, make_modulus(prime));
                            ASSERT_EQ(got, want) << vector_path_name(path) << " shift " << s2 << " degree " << degree
                                                 << " negative " << negative << " PRIME " << prime;
                        }
                    }
                }
            }
            for (std::int64_t count = 0; count <= 70; ++count) {
                const std::vector<std::uint32_t> in = random_residues(count, prime, random);
                const std::vector<std::uint32_t> out = random_residues(count + 1, prime, random);
                const std::uint32_t c = random_residues(1, prime, random)[0];
                auto want = out, got = out;
                scalar.mul_add_residues(want.data(), in.data(), count, c, shoup_factor(c, prime), make_modulus(prime));
                kernels.mul_add_residues(got.data(), in.data(), count, c, shoup_factor(c, prime), make_modulus(prime));
                ASSERT_EQ(got, want) << vector_path_name(path) << " sum of " << count << " c " << c << " PRIME " << prime;
            }
        }
    }
}

TEST(Items, CoverTheSetOnce) {
    const RunParams params = make_params(100, 101);  // M = 64: steps 4, 8 and 16; 32 representations
    const WorkItems items = split_into_items(params, {{2, 20}, {25, 32}}, 2);
    EXPECT_EQ(items.starts_of(2), (std::vector<RepRange>{{2, 4}, {9, 16}}));
    EXPECT_EQ(items.starts_of(1), (std::vector<RepRange>{{4, 9}, {16, 18}}));
    // All items, and every prefix, stay inside the set.
    EXPECT_EQ(representations_of_leading_items(items, 100), (std::vector<RepRange>{{2, 20}, {25, 32}}));
    EXPECT_EQ(representations_of_leading_items(items, 2), (std::vector<RepRange>{{2, 4}, {18, 20}}));
    EXPECT_EQ(split_into_items(params, {{0, 32}}, 1).starts_of(1), (std::vector<RepRange>{{0, 32}}));
    // Groups r, r + 8, r + 16, r + 24 first: r = 2 .. 4 has all four; of the
    // rest, pairs (r, r + 16); then singles.
    const WorkItems grouped = split_into_items(params, {{2, 13}, {16, 29}}, 4);
    EXPECT_EQ(grouped.starts_of(4), (std::vector<RepRange>{{2, 5}}));
    EXPECT_EQ(grouped.starts_of(2), (std::vector<RepRange>{{5, 10}}));
    EXPECT_EQ(grouped.starts_of(1), (std::vector<RepRange>{{16, 18}}));
    EXPECT_EQ(representations_of_leading_items(grouped, grouped.count()),
              (std::vector<RepRange>{{2, 13}, {16, 29}}));
    EXPECT_EQ(representations_of_leading_items(grouped, 1), (std::vector<RepRange>{{2, 3}, {10, 11}, {18, 19}, {26, 27}}));
    // Groups of eight (r + 4b): the whole set's r < 4, then nothing smaller; a
    // set that cuts them leaves groups of four, pairs and singles.
    EXPECT_EQ(split_into_items(params, {{0, 32}}, 8).starts_of(8), (std::vector<RepRange>{{0, 4}}));
    EXPECT_EQ(split_into_items(params, {{0, 32}}, 8).count(), 4);
    const WorkItems cut = split_into_items(params, {{1, 32}}, 8);
    EXPECT_EQ(cut.starts_of(8), (std::vector<RepRange>{{1, 4}}));
    EXPECT_EQ(cut.starts_of(4), (std::vector<RepRange>{{4, 5}}));  // 4, 12, 20, 28
    EXPECT_EQ(cut.starts_of(2), (std::vector<RepRange>{{8, 9}}));  // 8, 24
    EXPECT_EQ(cut.starts_of(1), (std::vector<RepRange>{{16, 17}}));
    // Groups of sixteen (r + 2b): r < 2; a set without 0 keeps r = 1 whole.
    EXPECT_EQ(split_into_items(params, {{0, 32}}, 16).starts_of(16), (std::vector<RepRange>{{0, 2}}));
    const WorkItems cut16 = split_into_items(params, {{1, 32}}, 16);
    EXPECT_EQ(cut16.starts_of(16), (std::vector<RepRange>{{1, 2}}));
    EXPECT_EQ(cut16.starts_of(8), (std::vector<RepRange>{{2, 3}}));  // 2 + 4b
    EXPECT_EQ(cut16.count(), 5);  // and 4 + 8b, 8 + 16b, 16
    for (const WorkItems& some : {items, grouped, cut, cut16}) {
        std::int64_t reps = 0;
        for (std::int64_t i = 0; i <= some.count(); ++i) {
            const auto leading = representations_of_leading_items(some, i);
            EXPECT_GE(representation_total_of(leading), reps);
            reps = representation_total_of(leading);
        }
    }
}

}  // namespace
}  // namespace nimparts
