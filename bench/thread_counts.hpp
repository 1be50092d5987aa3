// The thread counts the scaling benchmarks run on: 1, 2, 4, ... and all the
// processors, so that one table reads the same on every machine.
#pragma once

#include <benchmark/benchmark.h>
#include <omp.h>

namespace nimparts::bench {

inline void every_thread_count(benchmark::internal::Benchmark* bench) {
    const int most = omp_get_num_procs();
    for (int threads = 1; threads < most; threads *= 2) bench->Arg(threads);
    bench->Arg(most);
}

}  // namespace nimparts::bench
