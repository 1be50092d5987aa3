// The measured side of the class bounds: the exact undivided sums of each class
// of representations, and the exact coefficients of chosen single
// representations, at every k <= n. Each series is built by the tool's own
// exponential modulo enough primes for the plain bound (M/2 p(n) on any sum), and
// rebuilt symmetrically by Garner's method. For small n (seconds up to 2^14 on a
// few cores); shared by the test of the bounds and bench/class_magnitudes.
#pragma once

#include <gmp.h>
#include <omp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/arith/kernels.hpp"
#include "work/run_types.hpp"
#include "engine/series/series_builder.hpp"
#include "engine/arith/vector_path.hpp"
#include "exact/class_bounds.hpp"
#include "exact/exact_values.hpp"

namespace nimparts::bench {

struct ClassMeasure {
    // max over k <= n of |S_c(k)|, and of |[x^k] F_r| over the sampled r of the class
    double sum_log2 = -1;        // log2 of the first, -1 when every sum is zero
    double rep_log2 = -1;        // log2 of the second, -1 when none was sampled
    std::int64_t worst_rep = -1; // the sampled r that reached it
    std::int64_t sampled = 0;
    // Whether every sum and every sampled coefficient lies strictly below the
    // given bounds (count 2^sum_bits, 2^rep_bits); checked exactly.
    bool sums_within = true;
    bool reps_within = true;
};

inline double log2_of(const mpz_t x) {
    if (mpz_sgn(x) == 0) return -1;
    long exponent = 0;
    const double mantissa = mpz_get_d_2exp(&exponent, x);
    return std::log2(std::abs(mantissa)) + static_cast<double>(exponent);
}

// For each class: its measured sums, checked against count 2^rep_bits[c] (count
// the class's size, rep_bits[c] the bits of one representation's bound), and the
// sampled representations against 2^rep_bits[c]. `sample` says which r to
// measure one by one as well.
inline std::vector<ClassMeasure> measure_classes(std::int32_t n, const std::vector<exact::RepresentationClass>& classes,
                                                 const std::vector<std::int64_t>& rep_bits,
                                                 const std::function<bool(std::int64_t r)>& sample) {
    const RunParams full = full_run_params(n, 2147483647u);
    const std::int64_t m = full.m;
    const std::int64_t reps = m / 2;
    const std::size_t len = static_cast<std::size_t>(n) + 1;
    const std::vector<std::uint32_t> primes =
        exact::primes_for_table(n, exact::exact_bound_bits(n) + std::bit_width(static_cast<std::uint64_t>(m)) + 2);
    const std::size_t np = primes.size(), nc = classes.size();
    const Kernels& kernels = kernels_for(default_vector_path());
    std::vector<SeriesRun> runs;
    for (std::uint32_t p : primes) {
        RunParams params = full;
        params.prime = p;
        runs.push_back(series_engine(SeriesEngine::exp).prepare(params, make_modulus(params.prime), kernels, 1));
    }
    std::vector<int> class_of(static_cast<std::size_t>(reps), -1);
    for (std::int64_t r = 0; r < reps; ++r) {
        for (std::size_t c = 0; c < nc; ++c) {
            if (exact::in_class(classes[c], r)) class_of[static_cast<std::size_t>(r)] = static_cast<int>(c);
        }
    }
    const exact::Garner garner(primes);
    std::vector<ClassMeasure> result(nc);
    // sums[c][i][k] in 64 bits: below 2^31 2^32 before any reduction.
    std::vector<std::vector<std::uint64_t>> sums(nc, std::vector<std::uint64_t>(np * len, 0));
#pragma omp parallel
    {
        std::vector<SeriesThread> threads;
        for (const SeriesRun& run : runs) threads.push_back(run.make_thread());
        std::vector<std::vector<std::uint32_t>> words(np, std::vector<std::uint32_t>(len + 8, 0));
        std::vector<std::vector<std::uint64_t>> mine(nc, std::vector<std::uint64_t>(np * len, 0));
        std::vector<ClassMeasure> local(nc);
        std::vector<std::uint32_t> line(np);
        exact::Integer x, limit;
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t r = 0; r < reps; ++r) {
            const int c = class_of[static_cast<std::size_t>(r)];
            if (c < 0) continue;
            for (std::size_t i = 0; i < np; ++i) {
                std::fill(words[i].begin(), words[i].end(), 0u);
                threads[i].single(static_cast<std::int32_t>(r), words[i]);
                std::uint64_t* row = mine[static_cast<std::size_t>(c)].data() + i * len;
                for (std::size_t k = 0; k < len; ++k) row[k] += words[i][k];
            }
            if (!sample(r)) continue;
            ClassMeasure& own = local[static_cast<std::size_t>(c)];
            ++own.sampled;
            mpz_set_ui(limit.value, 1);
            mpz_mul_2exp(limit.value, limit.value, static_cast<mp_bitcnt_t>(rep_bits[static_cast<std::size_t>(c)]));
            double worst = -1;
            for (std::size_t k = 0; k < len; ++k) {
                for (std::size_t i = 0; i < np; ++i) line[i] = words[i][k];
                garner.reconstruct(line, true, x.value);
                if (mpz_cmpabs(x.value, limit.value) >= 0) own.reps_within = false;
                worst = std::max(worst, log2_of(x.value));
            }
            if (worst > own.rep_log2) own.rep_log2 = worst, own.worst_rep = r;
        }
#pragma omp critical
        {
            for (std::size_t c = 0; c < nc; ++c) {
                for (std::size_t j = 0; j < np * len; ++j) sums[c][j] += mine[c][j];
                result[c].sampled += local[c].sampled;
                result[c].reps_within = result[c].reps_within && local[c].reps_within;
                if (local[c].rep_log2 > result[c].rep_log2) {
                    result[c].rep_log2 = local[c].rep_log2;
                    result[c].worst_rep = local[c].worst_rep;
                }
            }
        }
    }
    exact::Integer x, limit;
    std::vector<std::uint32_t> line(np);
    for (std::size_t c = 0; c < nc; ++c) {
        mpz_set_ui(limit.value, static_cast<unsigned long>(exact::class_size(classes[c], m)));
        mpz_mul_2exp(limit.value, limit.value, static_cast<mp_bitcnt_t>(rep_bits[c]));
        for (std::size_t k = 0; k < len; ++k) {
            for (std::size_t i = 0; i < np; ++i) line[i] = static_cast<std::uint32_t>(sums[c][i * len + k] % primes[i]);
            garner.reconstruct(line, true, x.value);
            if (mpz_cmpabs(x.value, limit.value) >= 0) result[c].sums_within = false;
            result[c].sum_log2 = std::max(result[c].sum_log2, log2_of(x.value));
        }
    }
    return result;
}

}  // namespace nimparts::bench
