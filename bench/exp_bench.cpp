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
#include "bench_primes.hpp"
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
using nimparts::bench::one_prime_bench_prime;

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

}  // namespace

BENCHMARK_MAIN();
