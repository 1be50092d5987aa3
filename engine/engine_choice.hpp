// Which engine builds the series of a run. The passes cost about N * M word
// updates per representation, the exponential about N log N transform work; the
// constants are fitted to per-series timings of both engines (bench/) so that
// the choice is never far from the faster one near the crossover (N about 2500
// with AVX2).
#pragma once

#include <cmath>
#include <cstdint>

#include "engine/exp_series.hpp"
#include "engine/run_types.hpp"
#include "engine/sweep.hpp"
#include "engine/vector_path.hpp"

namespace nimparts {

// The exponential divides by 1 .. N, so PRIME must exceed N; and the transforms
// bound the length.
inline bool exp_engine_supports(const RunParams& params) {
    return static_cast<std::uint64_t>(params.n) < params.prime &&
           static_cast<std::int64_t>(params.n) + 1 <= (std::int64_t{1} << exp_max_log);
}

// Estimated nanoseconds per representation.
inline double passes_cost(const RunParams& params, VectorPath path) {
    const double n = params.n, m = params.m;
    const double updates = (m - 1) * (n + 1) - m * (m - 1) / 2;
    // The AVX2 path fuses passes in pairs; the scalar path runs them one by one.
    const double per_update = path == VectorPath::scalar ? 0.38 : 0.08;
    return per_update * updates + 35.0 * m;
}

inline double exp_cost(const RunParams& params, VectorPath path) {
    const double length = static_cast<double>(params.n) + 1;
    const double per_unit = path == VectorPath::scalar ? 19.0 : 11.0;
    return per_unit * length * std::log2(length);
}

inline SeriesEngine choose_engine(const RunParams& params, VectorPath path) {
    if (!exp_engine_supports(params)) return SeriesEngine::passes;
    return exp_cost(params, path) < passes_cost(params, path) ? SeriesEngine::exp : SeriesEngine::passes;
}

}  // namespace nimparts
