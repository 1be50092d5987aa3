// M, the clamped range or the shard, and the engine.
#include "driver/run_plan.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver/options.hpp"
#include "engine/rep_ranges.hpp"
#include "exact/exact_values.hpp"

namespace nimparts {

namespace {

// Shard K of S: the K-th of S near-equal blocks [a, b) of [0, M/4), with
// [a + M/4, b + M/4), so that every pair (r, r + M/4) stays whole.
std::optional<std::string> read_shard(std::string_view text, RunParams& params) {
    const auto slash = text.find('/');
    std::int64_t k = 0, s = 0;
    if (slash == std::string_view::npos || parse_whole_number(text.substr(0, slash), k) != NumberError::none ||
        parse_whole_number(text.substr(slash + 1), s) != NumberError::none || s < 1 || k < 1 || k > s) {
        return "--shard must be K/S with 1 <= K <= S, got " + quoted(text);
    }
    const std::int64_t quarter = params.m / 4;
    if (s > quarter) {
        return "--shard " + std::string(text) + " has more shards than M/4 = " + std::to_string(quarter) +
               " pairs of representations";
    }
    const std::int64_t a = (k - 1) * quarter / s, b = k * quarter / s;
    params.shard = normalized_ranges({RepRange{a, b}, RepRange{a + quarter, b + quarter}});
    params.rstart = static_cast<std::int32_t>(a);
    params.rend = static_cast<std::int32_t>(b + quarter);
    return std::nullopt;
}

}  // namespace

std::variant<RunPlan, CommandLineError> plan_run(const CommandLine& line) {
    RunPlan plan;
    plan.line = line;
    RunParams& params = plan.params;
    params.n = line.n;
    params.prime = line.prime;
    params.m = largest_power_of_two_not_above(params.n);
    // The range is only clamped to the representations that exist, never
    // refused, so an empty range stays possible.
    const std::int32_t count = representation_count(params);
    params.rstart = std::max<std::int32_t>(line.rstart.value_or(0), 0);
    params.rend = std::min<std::int32_t>(line.rend.value_or(count), count);
    if (!line.shard.empty()) {
        if (line.rstart) return CommandLineError{"--shard and RSTART REND cannot be given together"};
        if (auto error = read_shard(line.shard, params)) return CommandLineError{*error};
    }
    if (line.exact) {
        // Full runs are counts, below 2^bound, rebuilt in [0, P); undivided sums
        // over R representations are at most R times that in absolute value, of
        // either sign, rebuilt in (-P/2, P/2]. One prime more than the bound needs:
        // a wrong residue then shows as a value out of bounds.
        const std::int64_t r = representation_total_of(run_set(params));
        std::int64_t bits = exact::exact_bound_bits(2 * (params.n / 2));
        if (!is_full_run(params)) bits += 1 + 64 - __builtin_clzll(static_cast<unsigned long long>(std::max<std::int64_t>(r, 1)));
        for (const auto& planned : exact::primes_for_table(params.n, bits + 31)) plan.primes.push_back(planned.prime);
    } else {
        plan.primes = {line.prime};
    }
    for (std::uint32_t prime : plan.primes) {
        RunParams with_prime = params;
        with_prime.prime = prime;
        if (!line.engine_request) {
            plan.engines.push_back(choose_engine(with_prime, line.vector_path));
            continue;
        }
        const SeriesEngineEntry& entry = series_engine(*line.engine_request);
        if (auto why = entry.refusal(with_prime)) return CommandLineError{"--engine=" + std::string(entry.name) + " " + *why};
        plan.engines.push_back(entry.id);
    }
    params.prime = plan.primes.front();
    return plan;
}

}  // namespace nimparts
