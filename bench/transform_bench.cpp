// The transforms and the products of the exponentials, part of exp_bench: one
// transform per path and length, AVX-512 against AVX2, and the one-prime
// exponential's products against the three-prime ones of the same length.
//   build/bench/exp_bench --benchmark_filter='Transform|ExpProductRatio'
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

}  // namespace
