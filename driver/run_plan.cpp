// M, the clamped range or the shard, and the engine.
#include "driver/run_plan.hpp"

#include <bit>
#include <omp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <utility>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver/options.hpp"
#include "engine/arith/kernels.hpp"
#include "work/limits.hpp"
#include "engine/arith/primality.hpp"
#include "work/rep_ranges.hpp"
#include "engine/sweep/sweep.hpp"
#include "exact/exact_values.hpp"
#include "state/checkpoint.hpp"

namespace nimparts {

namespace {

// Shard K of S: the K-th of S near-equal blocks [a, b) of [0, M/32) with its
// translates by multiples of M/32, so that every group of sixteen stays whole;
// for S above M/32 the same with groups of eight (blocks of [0, M/16)), above
// M/16 with groups of four (blocks of [0, M/8)), and above M/8 with pairs
// (blocks of [0, M/4)). The layout depends on M and S only, never on --group,
// so that every shard of a job array has the same one.
Step read_shard(std::string_view text, RunPlan& plan) {
    RunParams& params = plan.params;
    const auto slash = text.find('/');
    std::int64_t k = 0, s = 0;
    if (slash == std::string_view::npos || parse_whole_number(text.substr(0, slash), k) != NumberError::none ||
        parse_whole_number(text.substr(slash + 1), s) != NumberError::none || s < 1 || k < 1 || k > s) {
        return refusal("--shard must be K/S with 1 <= K <= S, got " + quoted(text));
    }
    const std::int64_t quarter = params.m / 4;
    if (s > quarter) {
        return refusal("--shard " + std::string(text) + " has more shards than M/4 = " + std::to_string(quarter) +
                       " pairs of representations");
    }
    int layout = 2;
    for (int size : {16, 8, 4}) {
        if (layout == 2 && s <= params.m / (2 * size)) layout = size;
    }
    params.set = shard_set(params.m, k, s, layout);
    params.shard = true;
    return std::nullopt;
}

// The most threads a process can start here, and what sets it: the kernel's
// threads-max, half its vm.max_map_count (a stack and its guard each), and for
// other users than root the user's process limit (ulimit -u). An upper bound:
// the user's other processes count against the last as well.
std::optional<std::pair<std::uint64_t, std::string>> system_thread_cap() {
    std::optional<std::pair<std::uint64_t, std::string>> cap;
    auto consider = [&cap](std::uint64_t limit, const std::string& what) {
        if (!cap || limit < cap->first) cap = std::make_pair(limit, what);
    };
    auto read_number = [](const char* file) -> std::optional<std::uint64_t> {
        std::FILE* in = std::fopen(file, "r");
        if (in == nullptr) return std::nullopt;
        unsigned long long value = 0;
        const bool read = std::fscanf(in, "%llu", &value) == 1;
        std::fclose(in);
        return read ? std::optional<std::uint64_t>(value) : std::nullopt;
    };
    if (const auto most = read_number("/proc/sys/kernel/threads-max")) consider(*most, "kernel.threads-max");
    if (const auto maps = read_number("/proc/sys/vm/max_map_count")) consider(*maps / 2, "half of vm.max_map_count");
    struct rlimit processes {};
    if (geteuid() != 0 && getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY) {
        consider(static_cast<std::uint64_t>(processes.rlim_cur), "ulimit -u");
    }
    return cap;
}

// The threads OpenMP's controls ask for, or why they cannot be had.
Result<int> decide_threads() {
    const int thread_limit = std::min(omp_get_max_threads(), omp_get_thread_limit());
    // The runtime keeps a count beyond its int as that count's low bits, so what
    // was asked for is read from the variable itself to be reported as given.
    std::uint64_t asked = static_cast<std::uint64_t>(thread_limit);
    if (const char* text = std::getenv("OMP_NUM_THREADS")) {
        const std::string_view first = std::string_view(text).substr(0, std::string_view(text).find(','));
        std::uint64_t value = 0;
        const auto read = std::from_chars(first.data(), first.data() + first.size(), value);
        if (read.ec == std::errc() && read.ptr == first.data() + first.size() && value > asked) asked = value;
        if (read.ec == std::errc::result_out_of_range) asked = std::numeric_limits<std::uint64_t>::max();
    }
    // More threads than the system lets a process start make the OpenMP runtime
    // fail inside the sweep (it crashes): refused before anything starts.
    const auto cap = system_thread_cap();
    const auto counted = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    if ((cap && asked > cap->first) || asked > counted) {
        const std::string count = asked == std::numeric_limits<std::uint64_t>::max() ? std::string("more than 2^64")
                                                                                    : std::to_string(asked);
        const std::string limit = cap && cap->first < counted
                                      ? std::to_string(cap->first) + ", " + cap->second
                                      : std::to_string(counted) + ", the OpenMP runtime's count";
        return refusal("OMP_NUM_THREADS asks for " + count + " threads, more than this system lets a process start (" +
                       limit + ")");
    }
    return thread_limit;
}

}  // namespace

std::string job_file_path(const RunPlan& plan, std::size_t k) {
    return prime_file_path(plan.line.checkpoint, plan.jobs[k].prime, plan.jobs[k].tier);
}

std::vector<std::uint32_t> exact_run_primes(const RunParams& params) {
    // Full runs are counts, below 2^bound, rebuilt in [0, P); undivided sums
    // over R representations are at most R times that in absolute value, of
    // either sign, rebuilt in (-P/2, P/2]. One prime more than the bound needs:
    // a wrong residue then shows as a value out of bounds.
    const std::int64_t r = representation_total_of(params.set);
    std::int64_t bits = exact::exact_bound_bits(2 * (params.n / 2));
    if (!is_full_run(params)) bits += 1 + std::bit_width(static_cast<std::uint64_t>(std::max<std::int64_t>(r, 1)));
    return exact::primes_for_table(params.n, bits + 31);
}

Result<RunPlan> plan_run(const CommandLine& line, const exact::ClassBitsMaker& make_bits) {
    RunPlan plan;
    plan.line = line;
    RunParams& params = plan.params;
    params.n = line.n;
    params.prime = line.prime;
    params.m = largest_power_of_two_not_above(params.n);
    // The range is only clamped to the representations that exist, never
    // refused, so an empty range stays possible.
    const std::int32_t count = representation_count(params);
    const auto [rstart, rend] = clamped_range(line, count);
    params.set = range_set(rstart, rend);
    if (!line.shard.empty()) {
        if (line.rstart) return refusal("--shard and RSTART REND cannot be given together");
        if (auto failure = read_shard(line.shard, plan)) return *failure;
    }
    // The tiers are always the whole table's (as --primes-for lists them),
    // whatever part of its representations a run takes: the parts' files of
    // each prime and tier then add up (nimparts-combine --whole).
    const RunParams full = full_run_params(params.n, line.prime);
    const auto whole_table_tiers = [&] {
        return exact::plan_classes(params.n, full.set, exact_run_primes(full).size(), exact::max_class_tiers, make_bits);
    };
    std::vector<std::uint32_t> primes = {line.prime};
    if (line.exact) {
        primes = exact_run_primes(params);
        if (!line.every_prime && !params.set.empty()) {
            plan.classes = exact::restricted_to(whole_table_tiers(), params.set);
        }
    }
    // With tiers, prime i carries each tier that needs more than i primes.
    std::vector<std::pair<std::uint32_t, int>> columns;
    if (line.tier) {
        plan.classes = exact::restricted_to(whole_table_tiers(), params.set);
        const std::size_t tiers = plan.classes.tiers.size();
        if (static_cast<std::size_t>(line.tier) > tiers) {
            return refusal(
                "--tier " + std::to_string(line.tier) + ": an exact table up to N = " + std::to_string(params.n) +
                (tiers == 0 ? " sweeps every representation modulo every prime, in no tiers"
                            : " sweeps its classes in " + std::to_string(tiers) + (tiers == 1 ? " tier" : " tiers")));
        }
        columns.emplace_back(line.prime, line.tier);
    } else if (plan.classes.tiers.empty()) {
        for (std::uint32_t prime : primes) columns.emplace_back(prime, 0);
    } else {
        for (std::size_t i = 0; i < plan.classes.primes.size(); ++i) {
            for (std::size_t t = 0; t < plan.classes.tiers.size(); ++t) {
                if (plan.classes.tiers[t].primes <= i) continue;
                columns.emplace_back(plan.classes.primes[i], static_cast<int>(t) + 1);
            }
        }
    }
    const Kernels& kernels = kernels_for(line.vector_path);
    for (const auto& [prime, tier] : columns) {
        RunParams with_prime = params;
        with_prime.prime = prime;
        SeriesEngine engine = SeriesEngine::passes;
        if (!line.engine_request) {
            engine = choose_engine(with_prime, kernels, line.group);
        } else {
            const SeriesEngineEntry& entry = series_engine(*line.engine_request);
            if (auto why = entry.refusal(with_prime)) return refusal("--engine=" + std::string(entry.name) + " " + *why);
            engine = entry.id;
        }
        plan.jobs.push_back({prime, engine,
                             line.group ? supported_group(with_prime, engine, *line.group)
                                        : choose_group(with_prime, kernels, engine),
                             tier, {}, {}});
        if (tier > 0) {
            const auto& classes = plan.classes.tiers[static_cast<std::size_t>(tier) - 1].classes;
            plan.jobs.back().classes = exact::filter_of(classes);
            for (const auto& c : classes) plan.jobs.back().class_list.emplace_back(c.low_bits, c.residue);
        }
    }
    params.prime = plan.jobs.front().prime;
    const auto threads = decide_threads();
    if (const auto* failure = std::get_if<Failure>(&threads)) return *failure;
    plan.threads = std::get<int>(threads);
    return plan;
}

}  // namespace nimparts
