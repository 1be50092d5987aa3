// What the machine gives, part of exp_bench: a whole run's thread scaling, and
// work that shares nothing (register-only loops, scalar and vector) on 1 .. all
// threads, and the cost of single vector operations at both widths.
//   build/bench/exp_bench --benchmark_filter='Threads|RegisterWork|VectorOpRatio'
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
using nimparts::bench::one_prime_bench_prime;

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
