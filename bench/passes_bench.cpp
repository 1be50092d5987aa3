// Speed of the series passes on each vector path, per stride and per buffer size,
// and of the whole sweep on one thread against many.
//
//   build/bench/passes_bench --benchmark_filter=Series     word updates/s per core
//   build/bench/passes_bench --benchmark_filter=Ratio      AVX2 against scalar, and
//                                                          AVX-512 against AVX2, interleaved
//   build/bench/passes_bench --benchmark_filter=Stride     what limits a pass
//   build/bench/passes_bench --benchmark_filter=Sweep      thread scaling
//
// "updates" counts one word update of a pass (word n of a pass of stride j).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdint>
#include <vector>

#include "engine/series/passes.hpp"
#include "work/run_types.hpp"
#include "engine/series/passes_builder.hpp"
#include "engine/series/rep_signs.hpp"
#include "engine/sweep/sweep.hpp"
#include "engine/arith/vector_path.hpp"
#include "tests/test_support.hpp"
#include "side_by_side.hpp"
#include "thread_counts.hpp"

namespace {

using namespace nimparts;

constexpr std::uint32_t bench_prime = 2147483647u;

RunParams params_for(std::int32_t n) { return full_run_params(n, bench_prime); }

std::uint64_t series_updates(const RunParams& params) {
    std::uint64_t updates = 0;
    for (std::int64_t j = 1; j < params.m; ++j) updates += static_cast<std::uint64_t>(params.n - j + 1);
    return updates;
}

bool skip_unsupported(benchmark::State& state, VectorPath path) {
    if (vector_path_supported(path)) return false;
    state.SkipWithError("path not supported on this processor");
    return true;
}

// One representation's series, the unit of work of the sweep.
void Series(benchmark::State& state) {
    const auto path = static_cast<VectorPath>(state.range(0));
    if (skip_unsupported(state, path)) return;
    const RunParams params = params_for(static_cast<std::int32_t>(state.range(1)));
    const Modulus modulus = make_modulus(params.prime);
    std::vector<std::uint32_t> words(work_buffer_words(params));
    std::int32_t r = 1;
    for (auto _ : state) {
        build_rep_series(r, params, kernels_for(path), modulus, words);
        benchmark::DoNotOptimize(words.data());
        r = (r + 1) % representation_count(params);
    }
    state.counters["updates/s"] = benchmark::Counter(
        static_cast<double>(series_updates(params)) * state.iterations(), benchmark::Counter::kIsRate);
    state.SetLabel(std::string(vector_path_name(path)));
}
BENCHMARK(Series)
    ->ArgsProduct({{0, 1, 2}, {1 << 12, 1 << 14, 1 << 16}})
    ->ArgNames({"path", "N"})
    ->Unit(benchmark::kMillisecond);

// The AVX2 path against the scalar path, alternating series by series so that
// both see the same machine: the counter is the median of the per-pair ratios.
void SeriesPathRatio(benchmark::State& state) {
    if (!vector_path_supported(VectorPath::avx2)) {
        state.SkipWithError("no AVX2 on this processor");
        return;
    }
    const RunParams params = params_for(static_cast<std::int32_t>(state.range(0)));
    const Modulus modulus = make_modulus(params.prime);
    std::vector<std::uint32_t> words(work_buffer_words(params));
    std::int32_t r = 1;
    state.counters["avx2_over_scalar"] = bench::median_time_ratio(
        state, [&] { build_rep_series(r, params, kernels_for(VectorPath::scalar), modulus, words); },
        [&] {
            build_rep_series(r, params, kernels_for(VectorPath::avx2), modulus, words);
            r = (r + 1) % representation_count(params);
        });
}
BENCHMARK(SeriesPathRatio)->ArgName("N")->Arg(1 << 12)->Arg(1 << 14)->Arg(1 << 16)->Unit(benchmark::kMillisecond);

// AVX-512 against AVX2 the same way, each series started from the shared product
// of the small strides as in a run.
void WidePathRatio(benchmark::State& state) {
    if (!vector_path_supported(VectorPath::avx512)) {
        state.SkipWithError("no AVX-512 on this processor");
        return;
    }
    const RunParams params = params_for(static_cast<std::int32_t>(state.range(0)));
    const Modulus modulus = make_modulus(params.prime);
    const PassPrefix prefix = make_pass_prefix(params, kernels_for(VectorPath::avx2), modulus);
    std::vector<std::uint32_t> narrow(work_buffer_words(params)), wide(work_buffer_words(params));
    std::int32_t r = 1;
    state.counters["avx2/avx512"] = bench::median_time_ratio(
        state, [&] { build_rep_series(r, params, kernels_for(VectorPath::avx2), modulus, narrow, &prefix); },
        [&] {
            build_rep_series(r, params, kernels_for(VectorPath::avx512), modulus, wide, &prefix);
            if (narrow != wide) state.SkipWithError("the two paths differ");
            r = (r + 1) % representation_count(params);
        });
}
BENCHMARK(WidePathRatio)->ArgName("N")->Arg(1 << 14)->Arg(1 << 16)->Unit(benchmark::kMillisecond);

// A single pass of one stride over a buffer of N words, repeated.
void Stride(benchmark::State& state) {
    const auto path = static_cast<VectorPath>(state.range(0));
    if (skip_unsupported(state, path)) return;
    const auto j = static_cast<std::int32_t>(state.range(1));
    const auto n = static_cast<std::int32_t>(state.range(2));
    const Modulus modulus = make_modulus(bench_prime);
    std::vector<std::uint32_t> words(static_cast<std::size_t>(n) + 8, 1u);
    bool difference = false;
    for (auto _ : state) {
        run_pass(kernels_for(path), words.data(), j, n, modulus,
                 difference ? PassOp::difference : PassOp::sum);
        difference = !difference;
        benchmark::ClobberMemory();
    }
    state.counters["updates/s"] = benchmark::Counter(
        static_cast<double>(n - j + 1) * state.iterations(), benchmark::Counter::kIsRate);
    state.SetLabel(std::string(vector_path_name(path)));
}
BENCHMARK(Stride)
    ->ArgsProduct({{0, 1, 2}, {8, 9, 12, 16, 24, 31, 64, 1000}, {1 << 12, 1 << 14, 1 << 16, 1 << 18}})
    ->ArgNames({"path", "j", "N"});

// The sweep over a fixed block of representations at N = 2^14, eight per thread
// of the largest team, on 1 .. all threads. Every representation costs the same,
// so this block shows the scaling of a full run.
void Sweep(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const RunParams whole = params_for(1 << 14);
    RunParams params = whole;
    params.set = range_set(0, 8 * omp_get_num_procs());
    omp_set_num_threads(threads);
    for (auto _ : state) {
        ThreadSums sums(omp_get_max_threads(), std::vector<std::uint32_t>(row_length(params), 0));
        testing::sweep_into_rows(params, sums, default_vector_path());
        benchmark::DoNotOptimize(sums.data());
    }
    state.counters["reps/s"] = benchmark::Counter(
        static_cast<double>(representation_total_of(params.set)) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(Sweep)
    ->ArgName("threads")
    ->Apply(bench::every_thread_count)
    ->UseRealTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
