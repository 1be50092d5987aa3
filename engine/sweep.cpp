// The parallel representation sweep. Every representation costs the same, so a
// static contiguous split balances the threads with no scheduling at run time;
// threads write only their own buffer and row, so there are no locks or atomics.
#include "engine/sweep.hpp"

#include <omp.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include "engine/exp_builder.hpp"
#include "engine/modular.hpp"

namespace nimparts {

void build_rep_series(std::int32_t r, const RunParams& params, VectorPath path,
                      const LaneModulus& modulus, std::vector<std::uint32_t>& words) {
    std::fill(words.begin(), words.end(), 0u);
    words[0] = 1;
    auto op_for = [r](std::int32_t j) { return rep_parity(r, j) ? PassOp::difference : PassOp::sum; };
    std::int32_t j = 1;
    if (path == VectorPath::avx2) {
        for (; j < 8 && j < params.m; ++j) run_pass(path, words.data(), j, params.n, params.prime, modulus, op_for(j));
        for (; j + 1 < params.m; j += 2) {
            blocked_pair_pass(words.data(), j, j + 1, params.n, params.prime, modulus, op_for(j), op_for(j + 1));
        }
    }
    for (; j < params.m; ++j) run_pass(path, words.data(), j, params.n, params.prime, modulus, op_for(j));
}

void add_even_coefficients(const std::vector<std::uint32_t>& words,
                           std::vector<std::uint32_t>& row, std::int32_t n, std::uint32_t prime) {
    const std::int32_t half = n / 2;
    for (std::int32_t k = 0; k <= half; ++k) {
        row[k] = add_mod(row[k], words[2 * static_cast<std::size_t>(k)], prime);
    }
}

void run_sweep(const RunParams& params, ThreadSums& sums, const SweepOptions& options) {
    const VectorPath path = options.path;
    const bool use_exp = options.engine == SeriesEngine::exp;
    const LaneModulus modulus = make_lane_modulus(params.prime);
    // Shared read-only by every thread: transform tables, inverses, divisor sums.
    std::optional<ExpRunTables> exp_tables;
    if (use_exp && params.rstart < params.rend) exp_tables.emplace(make_exp_run_tables(params, path));
    const std::int64_t first = params.rstart;
    const std::int64_t last = params.rend;  // exclusive; first >= last runs nothing
    // Per-thread flags rather than a shared one, so that no two threads write one word.
    std::vector<unsigned char> failed(sums.size(), 0);
    std::size_t team_size = 0;  // written by thread 0 only

#pragma omp parallel default(none) \
    shared(params, sums, path, modulus, first, last, failed, team_size, exp_tables)
    {
        const std::size_t thread = static_cast<std::size_t>(omp_get_thread_num());
        if (thread == 0) team_size = static_cast<std::size_t>(omp_get_num_threads());
        const bool has_row = thread < sums.size();
        std::vector<std::uint32_t> words;
        std::unique_ptr<ExpThreadState> exp_state;
        if (has_row) {
            try {
                words.assign(work_buffer_words(params), 0u);
                if (exp_tables) exp_state = std::make_unique<ExpThreadState>(*exp_tables);
            } catch (const std::bad_alloc&) {
                failed[thread] = 1;
            }
        }
        // If any thread lacks its buffer the run cannot finish: nobody starts, rather
        // than computing for hours before the failure is reported.
#pragma omp barrier
        const bool all_ready =
            std::find(failed.begin(), failed.end(), 1) == failed.end() && team_size <= sums.size();
        // Every thread must reach the loop and its closing barrier, ready or not.
#pragma omp for schedule(static)
        for (std::int64_t r = first; r < last; ++r) {
            if (!all_ready) continue;
            if (exp_state) {
                build_rep_series_exp(static_cast<std::int32_t>(r), params, *exp_tables, *exp_state, words);
            } else {
                build_rep_series(static_cast<std::int32_t>(r), params, path, modulus, words);
            }
            add_even_coefficients(words, sums[thread], params.n, params.prime);
        }
    }

    if (team_size > sums.size()) throw std::logic_error("more sweep threads than accumulator rows");
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) throw std::bad_alloc();
}

void run_sweep(const RunParams& params, ThreadSums& sums, VectorPath path) {
    run_sweep(params, sums, SweepOptions{path, SeriesEngine::passes});
}

void run_sweep(const RunParams& params, ThreadSums& sums) {
    run_sweep(params, sums, default_vector_path());
}

}  // namespace nimparts
