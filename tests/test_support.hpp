// Helpers shared by the engine tests: the vector paths this processor can run,
// and a whole sweep reduced and normalized as the tool's result file would be.
#pragma once

#include <omp.h>

#include <cstdint>
#include <iostream>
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

// The values a result file would hold: normalized for a full run.
inline std::vector<std::uint64_t> sweep_values(const RunParams& params, VectorPath path, int threads) {
    ThreadSums sums = rows_for(params, threads);
    run_sweep(params, sums, path);
    return columns_modulo(params, sums, is_full_run(params));
}

}  // namespace nimparts::testing
