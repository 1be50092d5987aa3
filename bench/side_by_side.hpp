// Two ways of doing the same work timed in turn, once each per iteration, so
// that both see the same machine: on a shared host times taken minutes apart
// vary far more than the ratio of times taken together.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace nimparts::bench {

// The median over the iterations of time(first) / time(second).
template <class First, class Second>
double median_time_ratio(benchmark::State& state, First&& first, Second&& second) {
    std::vector<double> ratios;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        first();
        const auto t1 = std::chrono::steady_clock::now();
        second();
        const auto t2 = std::chrono::steady_clock::now();
        ratios.push_back(std::chrono::duration<double>(t1 - t0).count() /
                         std::chrono::duration<double>(t2 - t1).count());
    }
    if (ratios.empty()) return 0;
    std::sort(ratios.begin(), ratios.end());
    return ratios[ratios.size() / 2];
}

}  // namespace nimparts::bench
