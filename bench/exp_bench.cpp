// The two engines side by side: one representation's series on one core at
// N = 2^10 .. 2^20, FLINT's nmod_poly_exp_series on the same logarithm, and whole
// runs at N = 2^18 with one representation per thread.
//
//   build/bench/exp_bench --benchmark_filter='Series'   per-series times
//   build/bench/exp_bench --benchmark_filter='^Run'     whole runs
//   build/bench/exp_bench --benchmark_filter='GroupingRun' full runs in items of 1, 2, 4
//   build/bench/exp_bench --benchmark_filter='GroupRatio|GroupTop' a group of four
//                                    against its two pairs, and its top series
//   build/bench/exp_bench --benchmark_filter='OnePrime' the exponential over one
//                                    transform prime against three, same PRIME
//                                    (series, and the pairs of full runs)
//   build/bench/exp_bench --benchmark_filter='ShortTransform' the one-prime
//                                    exponential over a PRIME of shorter transforms
//   build/bench/exp_bench --benchmark_filter='PathRatio' AVX-512 against AVX2
//   build/bench/exp_bench --benchmark_filter='ExpProductRatio' the one-prime
//                                    exponential in products of the same length
//   build/bench/exp_bench --benchmark_filter='Threads|RegisterWork' thread scaling,
//                                    and what the machine gives to work that shares nothing
//                                    (scalar, and vector as the exponentials use)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <immintrin.h>
#include <omp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/series/exp_builder.hpp"
#include "engine/series/exp_series.hpp"
#include "engine/series/grouping.hpp"
#include "engine/arith/modular.hpp"
#include "engine/series/passes_builder.hpp"
#include "engine/arith/primality.hpp"
#include "work/limits.hpp"
#include "engine/series/series_builder.hpp"
#include "engine/sweep/sweep.hpp"
#include "side_by_side.hpp"
#include "tests/test_support.hpp"
#include "thread_counts.hpp"

#include <flint/nmod_poly.h>

namespace {

using namespace nimparts;

constexpr std::uint32_t bench_prime = 2147483647u;
constexpr std::int32_t bench_rep = 12345;  // any representation costs the same

RunParams params_for(std::int32_t n) { return full_run_params(n, bench_prime); }

void ExpSeries(benchmark::State& state) {
    const RunParams params = params_for(static_cast<std::int32_t>(state.range(0)));
    const ExpRunTables tables = make_exp_run_tables(params, make_modulus(params.prime), kernels_for(default_vector_path()));
    ExpThreadState thread_state(tables);
    std::vector<std::uint32_t> words(work_buffer_words(params));
    for (auto _ : state) {
        build_rep_series_exp(bench_rep % representation_count(params), params, tables, thread_state, words);
        benchmark::DoNotOptimize(words.data());
    }
    state.counters["bytes/coef"] =
        static_cast<double>(exp_thread_bytes(params.n, params.prime) + work_buffer_words(params) * 4) / (params.n + 1);
    state.counters["auto_takes_exp"] = choose_engine(params, kernels_for(default_vector_path())) == SeriesEngine::exp;
}
BENCHMARK(ExpSeries)->RangeMultiplier(2)->Range(1 << 8, 1 << 20)->Unit(benchmark::kMillisecond);

// Both exponentials for one PRIME that allows one transform prime (15 * 2^27 + 1,
// near 2^31 like the primes of exact tables): the series timed in turn, one pair
// per iteration, and the median of their ratios reported, so that both see the
// same machine.
constexpr std::uint32_t one_prime_bench_prime = 2013265921u;

void OnePrimeSeries(benchmark::State& state) {
    const RunParams params = full_run_params(static_cast<std::int32_t>(state.range(0)), one_prime_bench_prime);
    const bool one_prime = state.range(1) != 0;
    const auto transforms = one_prime ? ExpTransforms::one_prime : ExpTransforms::three_primes;
    const ExpRunTables tables = make_exp_run_tables(params, make_modulus(params.prime), kernels_for(default_vector_path()), transforms);
    ExpThreadState thread_state(tables);
    std::vector<std::uint32_t> words(work_buffer_words(params));
    for (auto _ : state) {
        build_rep_series_exp(bench_rep % representation_count(params), params, tables, thread_state, words);
        benchmark::DoNotOptimize(words.data());
    }
    state.SetLabel(one_prime ? "one prime" : "three primes");
    state.counters["bytes/coef"] =
        static_cast<double>(exp_thread_bytes(params.n, params.prime, transforms) + work_buffer_words(params) * 4) / (params.n + 1);
}
BENCHMARK(OnePrimeSeries)
    ->ArgNames({"N", "one_prime"})
    ->Apply([](benchmark::internal::Benchmark* bench) {
        for (std::int64_t n = 1 << 8; n <= 1 << 20; n *= 2) bench->Args({n, 1});
        for (std::int64_t n : {1 << 16, 1 << 18, 1 << 20}) bench->Args({n, 0});
    })
    ->Unit(benchmark::kMillisecond);

// What a whole run pays per representation: exp1 in the items --group=auto
// takes (groups of 16 at N = M), one item per iteration, its time divided by
// its size (for bench/plot).
void GroupItemSeries(benchmark::State& state) {
    const RunParams params = full_run_params(static_cast<std::int32_t>(state.range(0)), one_prime_bench_prime);
    const VectorPath path = default_vector_path();
    const int size = choose_group(params, kernels_for(path), SeriesEngine::exp1);
    SeriesThread builder = series_engine(SeriesEngine::exp1).prepare(params, make_modulus(params.prime), kernels_for(path), size).make_thread();
    std::vector<std::uint32_t> words(work_buffer_words(params));
    const std::int32_t r = bench_rep % (size == 1 ? representation_count(params) : params.m / (2 * size));
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        builder.item(size, r, words);
        benchmark::DoNotOptimize(words.data());
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / size);
    }
    // A label, not a counter: CSV output needs every counter in every row.
    state.SetLabel("groups of " + std::to_string(size));
}
BENCHMARK(GroupItemSeries)->RangeMultiplier(2)->Range(1 << 8, 1 << 20)->UseManualTime()->Unit(benchmark::kMillisecond);

void OnePrimeRatio(benchmark::State& state) {
    const RunParams params = full_run_params(static_cast<std::int32_t>(state.range(0)), one_prime_bench_prime);
    const ExpRunTables three = make_exp_run_tables(params, make_modulus(params.prime), kernels_for(default_vector_path()), ExpTransforms::three_primes);
    const ExpRunTables one = make_exp_run_tables(params, make_modulus(params.prime), kernels_for(default_vector_path()), ExpTransforms::one_prime);
    ExpThreadState three_state(three), one_state(one);
    std::vector<std::uint32_t> a(work_buffer_words(params)), b(work_buffer_words(params));
    const std::int32_t r = bench_rep % representation_count(params);
    state.counters["three/one"] = bench::median_time_ratio(
        state, [&] { build_rep_series_exp(r, params, three, three_state, a); },
        [&] {
            build_rep_series_exp(r, params, one, one_state, b);
            if (a != b) state.SkipWithError("the two exponentials differ");
        });
}
BENCHMARK(OnePrimeRatio)->ArgName("N")->Arg(1 << 16)->Arg(1 << 18)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// The one-prime exponential where PRIME carries only shorter transforms than the
// series would take (its top level split into 32, 64 or 128 sub-blocks, not 16)
// against a PRIME that carries them all, the largest such primes below 2^31 both:
// the cost of admitting the primes exact tables from N = 2^22 on run short of.
// Arguments: N, how many doublings PRIME's transforms fall short (1 to 3), and 0
// for the three-prime exponential on that PRIME instead.
std::uint32_t largest_prime_carrying(int log, bool exactly) {
    const std::uint64_t step = std::uint64_t{1} << log;
    for (std::uint64_t c = (static_cast<std::uint64_t>(prime_limit) - 2) / step; c > 0; --c) {
        const auto p = static_cast<std::uint32_t>(c * step + 1);
        if ((!exactly || c % 2 == 1) && is_prime_u32(p)) return p;
    }
    return 0;
}

void ShortTransformRatio(benchmark::State& state) {
    const auto n = static_cast<std::int32_t>(state.range(0));
    const int short_by = static_cast<int>(state.range(1));
    const bool one_prime = state.range(2) != 0;
    const std::uint32_t prime = largest_prime_carrying(exp_transform_log(n) - short_by, true);
    if (one_prime && !exp1_allows(n, prime)) {
        state.SkipWithError("exp1 takes no PRIME this short at this N");
        return;
    }
    const RunParams full = full_run_params(n, largest_prime_carrying(exp_transform_log(n), false));
    const RunParams short_params = full_run_params(n, prime);
    const ExpRunTables whole = make_exp_run_tables(full, make_modulus(full.prime), kernels_for(default_vector_path()), ExpTransforms::one_prime);
    const ExpRunTables shorter = make_exp_run_tables(
        short_params, make_modulus(short_params.prime), kernels_for(default_vector_path()), one_prime ? ExpTransforms::one_prime : ExpTransforms::three_primes);
    ExpThreadState whole_state(whole), short_state(shorter);
    std::vector<std::uint32_t> a(work_buffer_words(full)), b(work_buffer_words(short_params));
    const std::int32_t r = bench_rep % representation_count(full);
    state.counters["short/whole"] = bench::median_time_ratio(
        state, [&] { build_rep_series_exp(r, short_params, shorter, short_state, b); },
        [&] { build_rep_series_exp(r, full, whole, whole_state, a); });
    state.counters["prime"] = prime;
}
BENCHMARK(ShortTransformRatio)
    ->ArgNames({"N", "short_by", "one_prime"})
    ->ArgsProduct({{1 << 10, 1 << 12, 1 << 14, 1 << 16, 1 << 18, 1 << 20, 1 << 21, 1 << 22}, {1, 2, 3}, {1}})
    ->Args({1 << 22, 3, 0})
    ->Args({1 << 22, 2, 0})
    ->Unit(benchmark::kMillisecond);

// As OnePrimeRatio for the pairs a full run builds (r with r + M/4: the
// weights of A_r, the correction H_r, one exponential), through the engines'
// own builders, at the PRIME --exact takes first for N = 2^16.
void OnePrimePairRatio(benchmark::State& state) {
    const RunParams params = full_run_params(static_cast<std::int32_t>(state.range(0)), 2147352577u);
    const VectorPath path = default_vector_path();
    SeriesThread three = series_engine(SeriesEngine::exp).prepare(params, make_modulus(params.prime), kernels_for(path), 2).make_thread();
    SeriesThread one = series_engine(SeriesEngine::exp1).prepare(params, make_modulus(params.prime), kernels_for(path), 2).make_thread();
    std::vector<std::uint32_t> a(work_buffer_words(params)), b(work_buffer_words(params));
    const std::int32_t r = bench_rep % (representation_count(params) / 2);
    state.counters["three/one"] = bench::median_time_ratio(
        state, [&] { three.pair(r, a); },
        [&] {
            one.pair(r, b);
            if (a != b) state.SkipWithError("the two exponentials differ");
        });
}
BENCHMARK(OnePrimePairRatio)->ArgName("N")->Arg(1 << 16)->Arg(1 << 18)->Unit(benchmark::kMillisecond);

// What a prime costs a sweep before its first item: the engine's run for it
// (its tables) and one thread's builder, against one item (a group of eight) of
// the same prime, on one core; the median ratio of their times. Runs of many
// primes over few items each (thin shards of an exact table) pay it per prime.
// Arguments: the engine (1 exp, 2 exp1) and N.
//   build/bench/exp_bench --benchmark_filter=PrimeSetup
void PrimeSetup(benchmark::State& state) {
    const auto engine = static_cast<SeriesEngine>(state.range(0));
    const RunParams params = full_run_params(static_cast<std::int32_t>(state.range(1)), one_prime_bench_prime);
    const VectorPath path = default_vector_path();
    std::vector<std::uint32_t> words(work_buffer_words(params));
    SeriesThread builder;
    std::vector<double> runs, threads;  // the two parts, over the item's time
    state.counters["setup/item"] = bench::median_time_ratio(
        state,
        [&] {
            const auto t0 = std::chrono::steady_clock::now();
            const SeriesRun run = series_engine(engine).prepare(params, make_modulus(params.prime), kernels_for(path), 8);
            const auto t1 = std::chrono::steady_clock::now();
            builder = run.make_thread();
            const auto t2 = std::chrono::steady_clock::now();
            runs.push_back(std::chrono::duration<double>(t1 - t0).count());
            threads.push_back(std::chrono::duration<double>(t2 - t1).count());
        },
        [&] { builder.group(8, bench_rep % (params.m / 16), words); });
    // What of the setup is the shared run (made once per prime) and what each
    // thread's builder, as shares of the setup.
    std::sort(runs.begin(), runs.end());
    std::sort(threads.begin(), threads.end());
    if (!runs.empty()) {
        const double run = runs[runs.size() / 2], thread = threads[threads.size() / 2];
        state.counters["run share"] = run / (run + thread);
    }
    state.SetLabel(series_engine(engine).name);
}
BENCHMARK(PrimeSetup)
    ->ArgNames({"engine", "N"})
    ->ArgsProduct({{static_cast<long>(SeriesEngine::exp), static_cast<long>(SeriesEngine::exp1)}, {1 << 18, 1 << 20}})
    ->Unit(benchmark::kMillisecond);

// A group of g (4, 8 or 16) against the two items of g/2 that cover the same
// representations (pairs, or groups of four), through the engine's own builders
// on one core, the median ratio of their times reported (and the words
// compared): what --group=g gains over --group=g/2 per representation.
// Arguments: the engine (1 exp, 2 exp1), N and g.
//   build/bench/exp_bench --benchmark_filter=GroupRatio
void GroupRatio(benchmark::State& state) {
    const auto engine = static_cast<SeriesEngine>(state.range(0));
    const RunParams params = full_run_params(static_cast<std::int32_t>(state.range(1)), one_prime_bench_prime);
    const int size = static_cast<int>(state.range(2));
    const VectorPath path = default_vector_path();
    SeriesThread builder = series_engine(engine).prepare(params, make_modulus(params.prime), kernels_for(path), size).make_thread();
    std::vector<std::uint32_t> halves(work_buffer_words(params)), group(work_buffer_words(params)),
        second(work_buffer_words(params));
    const std::int32_t step = params.m / (2 * size), r = bench_rep % step;
    auto half = [&](std::int32_t start, std::vector<std::uint32_t>& words) { builder.item(size / 2, start, words); };
    state.counters["halves/group"] = bench::median_time_ratio(
        state,
        [&] {
            half(r, halves);
            half(r + step, second);
            for (std::int64_t k = 0; k <= params.n; k += 2) halves[k] = add_mod(halves[k], second[k], params.prime);
        },
        [&] {
            builder.group(size, r, group);
            for (std::int64_t k = 0; k <= params.n; k += 2) {
                if (group[k] != halves[k]) state.SkipWithError("the group and its halves differ");
            }
        });
    state.SetLabel(series_engine(engine).name);
}
BENCHMARK(GroupRatio)
    ->ArgNames({"engine", "N", "g"})
    ->Apply([](benchmark::internal::Benchmark* bench) {
        for (int size : {4, 8, 16}) {
            for (std::int64_t n : {1 << 16, 5 << 14, 3 << 14, (1 << 16) - 1, 1 << 18, 1 << 20}) bench->Args({2, n, size});
            for (std::int64_t n : {1 << 16, 3 << 14, (1 << 16) - 1}) bench->Args({1, n, size});
        }
        // Near where --group=auto turns from 16 to 8, and at small N, where it
        // takes 8.
        for (std::int64_t n : {69632, 73728, 1024, 2048, 4096}) bench->Args({2, n, 16});
        for (std::int64_t n : {73728, 81920}) bench->Args({1, n, 16});
    })
    ->Unit(benchmark::kMillisecond);

// One group's top series alone (what a group adds to its exponential), for the
// cost estimate of --group=auto. Arguments: N and g.
void GroupTop(benchmark::State& state) {
    const RunParams params = full_run_params(static_cast<std::int32_t>(state.range(0)), one_prime_bench_prime);
    const int size = static_cast<int>(state.range(1));
    const GroupTables tables = make_group_tables(params, make_modulus(params.prime), kernels_for(default_vector_path()), size);
    GroupScratch scratch;
    std::vector<std::uint32_t> weights(static_cast<std::size_t>(params.n) + 1, 0);
    for (auto _ : state) {
        add_group_weights(bench_rep % (params.m / (2 * size)), params, tables, scratch, weights.data());
        benchmark::DoNotOptimize(weights.data());
    }
    state.counters["estimate_ns"] = group_top_cost(params, kernels_for(default_vector_path()), size);
}
BENCHMARK(GroupTop)
    ->ArgNames({"N", "g"})
    ->Apply([](benchmark::internal::Benchmark* bench) {
        for (int size : {4, 8, 16}) {
            for (std::int64_t n : {1 << 14, 5 << 12, 3 << 13, 7 << 12, (1 << 15) - 1, 1 << 16, 3 << 14, (1 << 17) - 1,
                                   1 << 18, 1 << 20}) {
                bench->Args({n, size});
            }
        }
    })
    ->Unit(benchmark::kMicrosecond);

// One exponential's series with the AVX2 and the AVX-512 kernels in turn, the
// median of the ratios reported (and the words compared), on one core.
void PathRatio(benchmark::State& state) {
    if (!vector_path_supported(VectorPath::avx512)) {
        state.SkipWithError("no AVX-512 on this processor");
        return;
    }
    const RunParams params = full_run_params(static_cast<std::int32_t>(state.range(0)), one_prime_bench_prime);
    const bool one_prime = state.range(1) != 0;
    const auto transforms = one_prime ? ExpTransforms::one_prime : ExpTransforms::three_primes;
    const ExpRunTables narrow = make_exp_run_tables(params, make_modulus(params.prime), kernels_for(VectorPath::avx2), transforms);
    const ExpRunTables wide = make_exp_run_tables(params, make_modulus(params.prime), kernels_for(VectorPath::avx512), transforms);
    ExpThreadState narrow_state(narrow), wide_state(wide);
    std::vector<std::uint32_t> a(work_buffer_words(params)), b(work_buffer_words(params));
    const std::int32_t r = bench_rep % representation_count(params);
    state.counters["avx2/avx512"] = bench::median_time_ratio(
        state, [&] { build_rep_series_exp(r, params, narrow, narrow_state, a); },
        [&] {
            build_rep_series_exp(r, params, wide, wide_state, b);
            if (a != b) state.SkipWithError("the two paths differ");
        });
    state.SetLabel(one_prime ? "exp1" : "exp");
}
BENCHMARK(PathRatio)
    ->ArgNames({"N", "one_prime"})
    ->ArgsProduct({{1 << 16, 1 << 18, 1 << 20}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// 2^log residues spread over PRIME, for the transforms to work on.
std::vector<std::uint32_t> transform_words(int log_len) {
    std::vector<std::uint32_t> words(std::size_t{1} << log_len);
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint32_t>(i * 2654435761u % one_prime_bench_prime);
    return words;
}

// One forward and one inverse transform of 2^log words over PRIME, per path:
// where the exponential's kernels stand against each other by length.
void Transform(benchmark::State& state) {
    const auto path = static_cast<VectorPath>(state.range(0));
    if (!vector_path_supported(path)) {
        state.SkipWithError("path not supported on this processor");
        return;
    }
    const int log_len = static_cast<int>(state.range(1));
    const NttTables tables = make_ntt_tables_for(make_modulus(one_prime_bench_prime), log_len);
    std::vector<std::uint32_t> words = transform_words(log_len);
    for (auto _ : state) {
        ntt_forward(words.data(), log_len, tables, kernels_for(path));
        ntt_inverse(words.data(), log_len, tables, kernels_for(path));
        benchmark::DoNotOptimize(words.data());
    }
    state.counters["words/s"] =
        benchmark::Counter(static_cast<double>(words.size()) * state.iterations(), benchmark::Counter::kIsRate);
    // A forward and an inverse transform: 2 (len/2) log len butterflies.
    state.counters["ns/butterfly"] = benchmark::Counter(
        static_cast<double>(words.size()) * log_len * state.iterations() * 1e-9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel(std::string(vector_path_name(path)));
}
BENCHMARK(Transform)->ArgNames({"path", "log"})->ArgsProduct({{1, 2}, {5, 6, 8, 10, 13, 16, 20}});

// The transforms of Transform by AVX2 against AVX-512, timed in turn on the same
// words: what sixteen lanes give over eight on this core.
void TransformPathRatio(benchmark::State& state) {
    if (!vector_path_supported(VectorPath::avx512)) {
        state.SkipWithError("AVX-512 not supported on this processor");
        return;
    }
    const int log_len = static_cast<int>(state.range(0));
    const NttTables tables = make_ntt_tables_for(make_modulus(one_prime_bench_prime), log_len);
    std::vector<std::uint32_t> words = transform_words(log_len);
    const auto both = [&](VectorPath path) {
        ntt_forward(words.data(), log_len, tables, kernels_for(path));
        ntt_inverse(words.data(), log_len, tables, kernels_for(path));
        benchmark::DoNotOptimize(words.data());
    };
    state.counters["avx2/avx512"] = bench::median_time_ratio(
        state, [&] { both(VectorPath::avx2); }, [&] { both(VectorPath::avx512); });
}
BENCHMARK(TransformPathRatio)->ArgName("log")->Arg(10)->Arg(13)->Arg(16)->Arg(20)->MinTime(1);

// The one-prime exponential of a series of 2^log words against one product of
// two such series over the same PRIME's own transforms (two forward transforms
// of 2^(log+1) points, the pointwise step and one inverse), timed in turn on one
// core: what the exponential costs in products. Both from random residues.
void ExpProductRatio(benchmark::State& state) {
    const int log = static_cast<int>(state.range(0));
    const std::int32_t n = (std::int32_t{1} << log) - 1;  // degree: 2^log words
    const std::uint32_t prime = one_prime_bench_prime;
    const VectorPath path = default_vector_path();
    const ExpPlan plan = make_exp_plan(n, make_modulus(prime), kernels_for(path), ExpTransforms::one_prime);
    ExpWorkspace workspace(plan);
    const std::size_t words = std::size_t{1} << log;
    std::vector<std::uint32_t> weights(words), f(words), a(words), b(words);
    std::uint64_t seed = 20261225;
    auto next = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>((seed >> 33) % prime);
    };
    for (std::size_t i = 0; i < words; ++i) {
        weights[i] = next();
        a[i] = next();
        b[i] = next();
    }
    // w_1 = 1 in every series of the tool, and the smallest blocks' vector chain
    // relies on it (other weights take the plain recurrence).
    weights[1] = 1;
    const NttTables tables = make_ntt_tables_for(make_modulus(prime), log + 1);
    std::vector<std::uint32_t> x(2 * words), y(2 * words);
    // Undoes the pointwise step's 2^-32 and the inverse transform's length at once.
    const std::uint32_t unscale = tables.mont.product_divisor(static_cast<std::uint32_t>(2 * words));
    state.counters["exp/product"] = bench::median_time_ratio(
        state, [&] { exp_from_weights(plan, weights.data(), f.data(), workspace); },
        [&] {
            std::copy(a.begin(), a.end(), x.begin());
            std::fill(x.begin() + static_cast<std::ptrdiff_t>(words), x.end(), 0u);
            std::copy(b.begin(), b.end(), y.begin());
            std::fill(y.begin() + static_cast<std::ptrdiff_t>(words), y.end(), 0u);
            ntt_forward(x.data(), log + 1, tables, kernels_for(path));
            ntt_forward(y.data(), log + 1, tables, kernels_for(path));
            pointwise_mul(x.data(), x.data(), y.data(), x.size(), tables.mont, kernels_for(path));
            ntt_inverse(x.data(), log + 1, tables, kernels_for(path));
            pointwise_scale(x.data(), words, unscale, tables.mont, kernels_for(path));
            benchmark::DoNotOptimize(x.data());
        });
    state.SetLabel(std::string(vector_path_name(path)));
}
BENCHMARK(ExpProductRatio)->ArgName("log")->DenseRange(12, 20, 2)->Unit(benchmark::kMillisecond);

void PassesSeries(benchmark::State& state) {
    const RunParams params = params_for(static_cast<std::int32_t>(state.range(0)));
    const Modulus modulus = make_modulus(params.prime);
    std::vector<std::uint32_t> words(work_buffer_words(params));
    for (auto _ : state) {
        build_rep_series(bench_rep % representation_count(params), params, kernels_for(default_vector_path()), modulus, words);
        benchmark::DoNotOptimize(words.data());
    }
}
BENCHMARK(PassesSeries)->RangeMultiplier(2)->Range(1 << 8, 1 << 20)->Unit(benchmark::kMillisecond);

// The same exponential through FLINT: its input is log F_r itself.
void FlintExpSeries(benchmark::State& state) {
    const RunParams params = params_for(static_cast<std::int32_t>(state.range(0)));
    const ExpRunTables tables = make_exp_run_tables(params, make_modulus(params.prime), kernels_for(default_vector_path()));
    ExpThreadState thread_state(tables);
    std::vector<std::uint32_t> words(work_buffer_words(params));
    build_rep_series_exp(bench_rep % representation_count(params), params, tables, thread_state, words);
    // log coefficients l_n = w_n / n from the weights just used.
    nmod_poly_t log_series, result;
    nmod_poly_init(log_series, params.prime);
    nmod_poly_init(result, params.prime);
    for (std::int64_t i = 1; i <= params.n; ++i) {
        const std::uint64_t l = static_cast<std::uint64_t>(thread_state.weights[i]) * tables.plan.inverses[i] % params.prime;
        nmod_poly_set_coeff_ui(log_series, i, l);
    }
    for (auto _ : state) {
        nmod_poly_exp_series(result, log_series, params.n + 1);
        benchmark::DoNotOptimize(result->coeffs);
    }
    bool same = true;
    for (std::int64_t i = 0; i <= params.n; ++i) same = same && nmod_poly_get_coeff_ui(result, i) == words[i];
    if (!same) state.SkipWithError("FLINT and the exponential engine disagree");
    nmod_poly_clear(log_series);
    nmod_poly_clear(result);
}
BENCHMARK(FlintExpSeries)->RangeMultiplier(2)->Range(1 << 8, 1 << 20)->Unit(benchmark::kMillisecond);

// A whole run at N = 2^18 over one representation per thread.
void Run(benchmark::State& state) {
    const auto engine = static_cast<SeriesEngine>(state.range(0));
    RunParams params = params_for(1 << 18);
    params.set = range_set(0, omp_get_max_threads());
    for (auto _ : state) {
        ThreadSums sums(omp_get_max_threads(), std::vector<std::uint32_t>(row_length(params), 0));
        testing::sweep_into_rows(params, sums, default_vector_path(), engine);
        benchmark::DoNotOptimize(sums.data());
    }
    state.SetLabel(engine == SeriesEngine::exp ? "exp" : "passes");
}
BENCHMARK(Run)->Arg(0)->Arg(1)->ArgName("engine")->UseRealTime()->Unit(benchmark::kSecond)->Iterations(1);

// Full runs in items of 1, 2 or 4 representations.
void GroupingRun(benchmark::State& state) {
    const auto engine = static_cast<SeriesEngine>(state.range(0));
    const RunParams params = params_for(static_cast<std::int32_t>(state.range(1)));
    const int group = static_cast<int>(state.range(2));
    for (auto _ : state) {
        ThreadSums sums(omp_get_max_threads(), std::vector<std::uint32_t>(row_length(params), 0));
        testing::sweep_into_rows(params, sums, default_vector_path(), engine, group);
        benchmark::DoNotOptimize(sums.data());
    }
    state.SetLabel(std::string(series_engine(engine).name) + " group " + std::to_string(group));
}
BENCHMARK(GroupingRun)
    ->ArgNames({"engine", "N", "group"})
    ->Args({0, 1 << 14, 2})
    ->Args({0, 1 << 14, 1})
    ->Args({1, 1 << 14, 4})
    ->Args({1, 1 << 14, 2})
    ->Args({1, 1 << 14, 1})
    ->Args({1, 1 << 16, 4})
    ->Args({1, 1 << 16, 2})
    ->UseRealTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// Where --engine=auto changes engine: whole runs on one thread, the passes
// (in pairs) against the exponential (in groups of four), in turn; the median
// ratio passes/exp.
//   build/bench/exp_bench --benchmark_filter=Crossover
void Crossover(benchmark::State& state) {
    const RunParams params = params_for(static_cast<std::int32_t>(state.range(0)));
    const VectorPath path = default_vector_path();
    omp_set_num_threads(1);
    auto run = [&](SeriesEngine engine, int group) {
        ThreadSums sums(omp_get_max_threads(), std::vector<std::uint32_t>(row_length(params), 0));
        testing::sweep_into_rows(params, sums, path, engine, group);
        benchmark::DoNotOptimize(sums.data());
    };
    state.counters["passes/exp"] =
        bench::median_time_ratio(state, [&] { run(SeriesEngine::passes, 2); }, [&] { run(SeriesEngine::exp, 4); });
    state.counters["estimate"] = series_engine(SeriesEngine::passes).cost(params, kernels_for(path), 2) /
                                 series_engine(SeriesEngine::exp).cost(params, kernels_for(path), 4);
    omp_set_num_threads(omp_get_num_procs());
}
BENCHMARK(Crossover)->ArgName("N")->Arg(16)->Arg(24)->Arg(32)->Arg(48)->Arg(64)->Arg(96)->Arg(128)->Arg(192)->Arg(256)->Arg(384)->Arg(512)->Arg(768)
    ->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

// Threads: the same work per thread (128 representations of N = 2^16, in 64
// pairs) on 1 .. all threads, for each exponential; with perfect scaling the time
// stays that of one thread.
//   build/bench/exp_bench --benchmark_filter=Threads
void Threads(benchmark::State& state) {
    const auto engine = static_cast<SeriesEngine>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    RunParams params = full_run_params(1 << 16, one_prime_bench_prime);
    // Pairs (r, r + M/4) for r < 64 T: a set of two ranges.
    params.set = {RepRange{0, 64 * threads}, RepRange{params.m / 4, params.m / 4 + 64 * threads}};
    params.shard = true;
    omp_set_num_threads(threads);
    for (auto _ : state) {
        ThreadSums sums(omp_get_max_threads(), std::vector<std::uint32_t>(row_length(params), 0));
        testing::sweep_into_rows(params, sums, default_vector_path(), engine, 2);
        benchmark::DoNotOptimize(sums.data());
    }
    state.counters["reps/s"] =
        benchmark::Counter(static_cast<double>(128 * threads) * state.iterations(), benchmark::Counter::kIsRate);
    state.SetLabel(series_engine(engine).name);
}
BENCHMARK(Threads)
    ->ArgNames({"engine", "threads"})
    ->Apply([](benchmark::internal::Benchmark* bench) {
        const int most = omp_get_num_procs();
        for (int engine : {1, 2}) {
            for (int threads = 1; threads < most; threads *= 2) bench->Args({engine, threads});
            bench->Args({engine, most});
        }
    })
    ->UseRealTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// What the machine itself gives to threads that share nothing, not even a
// cache line: a register-only loop on 1 .. all threads, in chunks that the
// threads claim as the sweep claims its items, so that a slow vCPU does less of
// it rather than holding up the rest. On a shared host the rate falls here too;
// read Threads against it.
constexpr int chunks_per_thread = 100;

void RegisterWork(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    omp_set_num_threads(threads);
    for (auto _ : state) {
        std::uint64_t checksum = 0;
#pragma omp parallel for schedule(dynamic, 1) reduction(^ : checksum)
        for (int chunk = 0; chunk < chunks_per_thread * threads; ++chunk) {
            std::uint64_t x = static_cast<std::uint64_t>(chunk) + 1;
            for (std::int64_t i = 0; i < 200000000 / chunks_per_thread; ++i) {
                x = x * 6364136223846793005u + 1442695040888963407u;
            }
            checksum ^= x;
        }
        benchmark::DoNotOptimize(checksum);
    }
    state.counters["loops/s"] =
        benchmark::Counter(static_cast<double>(threads) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(RegisterWork)
    ->ArgName("threads")
    ->Apply(bench::every_thread_count)
    ->UseRealTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// The same for vector work: eight independent chains of 64-bit lane products
// per thread, in registers, at the width the exponentials use. A processor
// that lowers its clock under all-core vector load, or vCPUs that share
// vector units, show here what no memory layout can win back.
constexpr std::int64_t vector_chunk_steps = 50000000 / chunks_per_thread;

__attribute__((target("avx512f"))) std::uint64_t vector_chains_avx512(std::uint64_t seed) {
    __m512i chains[8];
    for (int k = 0; k < 8; ++k) chains[k] = _mm512_set1_epi64(static_cast<long long>(seed + k));
    const __m512i factor = _mm512_set1_epi64(6364136223846793005LL);
    const __m512i step = _mm512_set1_epi64(1442695040888963407LL);
    for (std::int64_t i = 0; i < vector_chunk_steps; ++i) {
        for (auto& c : chains) c = _mm512_add_epi64(_mm512_maskz_mul_epu32(0xff, c, factor), step);
    }
    alignas(64) std::uint64_t lanes[8];
    std::uint64_t checksum = 0;
    for (const auto& c : chains) {
        _mm512_store_si512(lanes, c);
        checksum ^= lanes[0];
    }
    return checksum;
}

__attribute__((target("avx2"))) std::uint64_t vector_chains_avx2(std::uint64_t seed) {
    __m256i chains[8];
    for (int k = 0; k < 8; ++k) chains[k] = _mm256_set1_epi64x(static_cast<long long>(seed + k));
    const __m256i factor = _mm256_set1_epi64x(6364136223846793005LL);
    const __m256i step = _mm256_set1_epi64x(1442695040888963407LL);
    for (std::int64_t i = 0; i < vector_chunk_steps; ++i) {
        for (auto& c : chains) c = _mm256_add_epi64(_mm256_mul_epu32(c, factor), step);
    }
    alignas(32) std::uint64_t lanes[4];
    std::uint64_t checksum = 0;
    for (const auto& c : chains) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), c);
        checksum ^= lanes[0];
    }
    return checksum;
}

void VectorRegisterWork(benchmark::State& state) {
    const VectorPath path = default_vector_path();
    if (path == VectorPath::scalar) {
        state.SkipWithError("no vector path on this processor");
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    omp_set_num_threads(threads);
    for (auto _ : state) {
        std::uint64_t checksum = 0;
#pragma omp parallel for schedule(dynamic, 1) reduction(^ : checksum)
        for (int chunk = 0; chunk < chunks_per_thread * threads; ++chunk) {
            const auto seed = static_cast<std::uint64_t>(chunk);
            checksum ^= path == VectorPath::avx512 ? vector_chains_avx512(seed) : vector_chains_avx2(seed);
        }
        benchmark::DoNotOptimize(checksum);
    }
    state.counters["loops/s"] =
        benchmark::Counter(static_cast<double>(threads) * state.iterations(), benchmark::Counter::kIsRate);
    state.SetLabel(std::string(vector_path_name(path)));
}
BENCHMARK(VectorRegisterWork)
    ->ArgName("threads")
    ->Apply(bench::every_thread_count)
    ->UseRealTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(3);

// What this core gives sixteen lanes over eight, instruction by instruction:
// twelve independent chains of one instruction (enough to cover its latency),
// at 256 and at 512 bits, timed in turn. The counter is the lanes per second
// at 512 bits over those at 256: 2 where the units are full width for that
// instruction, 1 where a 512-bit instruction costs two 256-bit ones. Written in
// assembly so that the compiler neither fuses nor reorders the chains.
#define NIMPARTS_CHAINS(op, reg) \
    op " %%" reg "0, %%" reg "13, %%" reg "0\n" op " %%" reg "1, %%" reg "13, %%" reg "1\n" \
    op " %%" reg "2, %%" reg "13, %%" reg "2\n" op " %%" reg "3, %%" reg "13, %%" reg "3\n" \
    op " %%" reg "4, %%" reg "13, %%" reg "4\n" op " %%" reg "5, %%" reg "13, %%" reg "5\n" \
    op " %%" reg "6, %%" reg "13, %%" reg "6\n" op " %%" reg "7, %%" reg "13, %%" reg "7\n" \
    op " %%" reg "8, %%" reg "13, %%" reg "8\n" op " %%" reg "9, %%" reg "13, %%" reg "9\n" \
    op " %%" reg "10, %%" reg "13, %%" reg "10\n" op " %%" reg "11, %%" reg "13, %%" reg "11\n"
#define NIMPARTS_CLOBBERS(reg)                                                                                  \
    reg "0", reg "1", reg "2", reg "3", reg "4", reg "5", reg "6", reg "7", reg "8", reg "9", reg "10", reg "11", \
        reg "13"

template <int op, bool wide>
void op_chains(long rounds) {
    for (long i = 0; i < rounds; ++i) {
        if constexpr (op == 0 && wide) asm volatile(NIMPARTS_CHAINS("vpaddd", "zmm") ::: NIMPARTS_CLOBBERS("xmm"));
        if constexpr (op == 0 && !wide) asm volatile(NIMPARTS_CHAINS("vpaddd", "ymm") ::: NIMPARTS_CLOBBERS("xmm"));
        if constexpr (op == 1 && wide) asm volatile(NIMPARTS_CHAINS("vpminud", "zmm") ::: NIMPARTS_CLOBBERS("xmm"));
        if constexpr (op == 1 && !wide) asm volatile(NIMPARTS_CHAINS("vpminud", "ymm") ::: NIMPARTS_CLOBBERS("xmm"));
        if constexpr (op == 2 && wide) asm volatile(NIMPARTS_CHAINS("vpmuludq", "zmm") ::: NIMPARTS_CLOBBERS("xmm"));
        if constexpr (op == 2 && !wide) asm volatile(NIMPARTS_CHAINS("vpmuludq", "ymm") ::: NIMPARTS_CLOBBERS("xmm"));
        if constexpr (op == 3 && wide) asm volatile(NIMPARTS_CHAINS("vpermt2d", "zmm") ::: NIMPARTS_CLOBBERS("xmm"));
        if constexpr (op == 3 && !wide) asm volatile(NIMPARTS_CHAINS("vpermt2d", "ymm") ::: NIMPARTS_CLOBBERS("xmm"));
    }
}
#undef NIMPARTS_CHAINS
#undef NIMPARTS_CLOBBERS

template <int op>
void VectorOpRatio(benchmark::State& state) {
    if (!vector_path_supported(VectorPath::avx512)) {
        state.SkipWithError("AVX-512 not supported on this processor");
        return;
    }
    constexpr long rounds = 200000;
    // Time at 256 bits over time at 512, times the lanes' ratio of 2.
    state.counters["zmm/ymm lanes"] =
        2 * bench::median_time_ratio(state, [] { op_chains<op, false>(rounds); }, [] { op_chains<op, true>(rounds); });
}
BENCHMARK(VectorOpRatio<0>)->Name("VectorOpRatio/vpaddd")->MinTime(0.5);
BENCHMARK(VectorOpRatio<1>)->Name("VectorOpRatio/vpminud")->MinTime(0.5);
BENCHMARK(VectorOpRatio<2>)->Name("VectorOpRatio/vpmuludq")->MinTime(0.5);
BENCHMARK(VectorOpRatio<3>)->Name("VectorOpRatio/vpermt2d")->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
