// Helpers shared by the engine tests: the vector paths this processor can run,
// a prime swept alone by the stream, and a whole sweep reduced and normalized
// as the tool's result file would be.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "engine/arith/modular.hpp"
#include "work/run_types.hpp"
#include "engine/sweep/sweep.hpp"
#include "engine/arith/vector_path.hpp"

namespace nimparts::testing {

// The paths to compare, the scalar one first. The emulated build runs only the
// AVX-512 path beside it: its AVX2 and scalar code are the same as the plain
// build's, which engine_tests runs.
inline std::vector<VectorPath> runnable_paths() {
#if defined(NIMPARTS_EMULATE_AVX512)
    if (vector_path_supported(VectorPath::avx512)) return {VectorPath::scalar, VectorPath::avx512};
#endif
    static const bool noted = [] {
        if (!vector_path_supported(VectorPath::avx512)) {
            std::cout << "note: this processor has no AVX-512, so its path runs only in engine_tests_emulated\n";
        }
        return true;
    }();
    (void)noted;
    std::vector<VectorPath> paths;
    for (VectorPath path : {VectorPath::scalar, VectorPath::avx2, VectorPath::avx512}) {
        if (vector_path_supported(path)) paths.push_back(path);
    }
    return paths;
}

inline RunParams make_params(std::int32_t n, std::uint32_t prime) { return full_run_params(n, prime); }

// Rows for a sweep on `threads` threads (and that many OpenMP threads).
inline ThreadSums rows_for(const RunParams& params, int threads) {
    omp_set_num_threads(threads);
    return ThreadSums(omp_get_max_threads(), std::vector<std::uint32_t>(row_length(params), 0));
}

// The rows' column sums modulo PRIME; normalized: times the inverse of M/2, as a
// full run's file holds them.
inline std::vector<std::uint64_t> columns_modulo(const RunParams& params, const ThreadSums& sums,
                                                 bool normalized = false) {
    const std::uint64_t factor = normalized ? inverse_mod(representation_count(params), params.prime) : 1;
    std::vector<std::uint64_t> values = column_sums(sums);
    for (auto& value : values) value = mul_mod(value % params.prime, factor, params.prime);
    return values;
}

// One prime swept alone as a stream of one, as the tool sweeps it: what this
// process holds of it at the end (handed over whole, or held where a hook
// stopped the stream), or nothing where it had nothing to sweep; done: the
// representations swept.
inline PrimeHeld stream_alone(const StreamPrime& prime, ThreadSums& rows, const StreamOptions& options,
                                  StreamHooks hooks = {}, std::int64_t* done = nullptr) {
    std::optional<PrimeHeld> whole;
    hooks.on_prime_done = [&whole](PrimeHeld&& handed) {
        whole = std::move(handed);
        return false;
    };
    StreamResult result = run_stream({prime}, rows, options, hooks);
    if (done) *done = result.done;
    if (whole) return std::move(*whole);
    if (!result.held.empty()) return std::move(result.held.front());
    return PrimeHeld{prime.start.prime_index, {}, std::vector<std::uint32_t>(row_length(prime.params), 0u)};
}

// Each prime of a stream given its place as its index in the run, which the
// stream reports back.
inline void number_primes(std::vector<StreamPrime>& primes) {
    for (std::size_t k = 0; k < primes.size(); ++k) primes[k].start.prime_index = static_cast<std::int64_t>(k);
}

// params' whole set swept by a stream of one prime, its sums left in rows[0]
// and the other rows cleared (the rows still add up to the sweep).
inline void sweep_into_rows(const RunParams& params, ThreadSums& rows, VectorPath path,
                            SeriesEngine engine = SeriesEngine::passes, int group = 2) {
    PrimeHeld swept = stream_alone({params, params.set, engine, group, {}}, rows, StreamOptions{path});
    for (std::size_t t = 0; t < rows.size(); ++t) {
        if (t == 0) {
            rows[0] = std::move(swept.sums);
        } else {
            std::fill(rows[t].begin(), rows[t].end(), 0u);
        }
    }
}

// The values a result file would hold: normalized for a full run.
inline std::vector<std::uint64_t> sweep_values(const RunParams& params, VectorPath path, int threads) {
    ThreadSums sums = rows_for(params, threads);
    sweep_into_rows(params, sums, path);
    return columns_modulo(params, sums, is_full_run(params));
}

// Residues below prime, a third of them prime - 1 (the largest) unless extremes
// is false, from the test's own seeded generator.
inline std::vector<std::uint32_t> random_residues(std::size_t len, std::uint32_t prime, std::mt19937_64& random,
                                           bool extremes = true) {
    std::uniform_int_distribution<std::uint32_t> residue(0, prime - 1);
    std::vector<std::uint32_t> values(len);
    for (auto& v : values) v = extremes && random() % 3 == 0 ? prime - 1 : residue(random);
    return values;
}

}  // namespace nimparts::testing
