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

#include "driver/checkpoint.hpp"
#include "driver/options.hpp"
#include "engine/limits.hpp"
#include "engine/primality.hpp"
#include "engine/rep_ranges.hpp"
#include "engine/sweep.hpp"
#include "exact/exact_values.hpp"

namespace nimparts {

namespace {

// Shard K of S: the K-th of S near-equal blocks [a, b) of [0, M/16) with its
// translates by multiples of M/16, so that every group of eight stays whole;
// for S above M/16 the same with groups of four (blocks of [0, M/8)), and above
// M/8 with pairs (blocks of [0, M/4)). The layout depends on M and S only,
// never on --group, so that every shard of a job array has the same one.
std::optional<std::string> read_shard(std::string_view text, RunPlan& plan) {
    RunParams& params = plan.params;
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
    int layout = 2;
    for (int size : {8, 4}) {
        if (layout == 2 && s <= params.m / (2 * size)) layout = size;
    }
    params.shard = shard_set(params.m, k, s, layout);
    plan.pair_layout_shard = shard_set(params.m, k, s, 2);
    if (plan.pair_layout_shard == params.shard) plan.pair_layout_shard.clear();
    params.rstart = static_cast<std::int32_t>(params.shard.front().begin);
    params.rend = static_cast<std::int32_t>(params.shard.back().end);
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
std::variant<int, CommandLineError> decide_threads() {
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
        return CommandLineError{"OMP_NUM_THREADS asks for " + count +
                                " threads, more than this system lets a process start (" + limit + ")"};
    }
    return thread_limit;
}

// An exact run that an earlier release began may have other primes than this
// release plans for its N (from N = 2^21 or so, where this one also puts primes
// of shorter transforms on exp1): its checkpoint resumes with its own primes
// when they are distinct primes below 2^31 whose product exceeds the bound this
// run needs. Every process reads the same file of the set, the smallest (the
// files of one set list the same primes, and the first process's also holds
// every finished prime), so all agree. (Fewer or other primes, or a damaged
// file: the checkpoint is then refused when it is opened, as it would be anyway.)
std::optional<std::vector<std::uint32_t>> earlier_primes(const std::string& checkpoint, const RunParams& params,
                                                         std::int64_t bits, const std::vector<std::uint32_t>& planned) {
    std::vector<std::pair<std::uintmax_t, CheckpointName>> files;
    for (const CheckpointName& name : checkpoint_files(checkpoint)) {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(name.path, error);
        files.emplace_back(error ? std::numeric_limits<std::uintmax_t>::max() : size, name);
    }
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [size, name] : files) {
        const auto found = peek_checkpoint(name.path);
        if (!found) continue;
        const std::vector<std::uint32_t>& primes = found->primes;
        if (primes.empty() || primes == planned || found->n != params.n || found->m != params.m) return std::nullopt;
        // More primes that begin with this run's: resumed as they are (the rest is not needed).
        if (primes.size() > planned.size() && std::equal(planned.begin(), planned.end(), primes.begin())) return std::nullopt;
        exact::Integer product, limit;
        mpz_set_ui(product.value, 1);
        mpz_set_ui(limit.value, 1);
        mpz_mul_2exp(limit.value, limit.value, static_cast<mp_bitcnt_t>(bits));
        for (std::size_t i = 0; i < primes.size(); ++i) {
            const std::uint32_t p = primes[i];
            if (p < 3 || p >= prime_limit || !is_prime_u32(p) || std::find(primes.begin(), primes.begin() + i, p) != primes.begin() + i) {
                return std::nullopt;
            }
            mpz_mul_ui(product.value, product.value, p);
        }
        if (mpz_cmp(product.value, limit.value) <= 0) return std::nullopt;
        return primes;
    }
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
        if (auto error = read_shard(line.shard, plan)) return CommandLineError{*error};
    }
    if (line.exact) {
        // Full runs are counts, below 2^bound, rebuilt in [0, P); undivided sums
        // over R representations are at most R times that in absolute value, of
        // either sign, rebuilt in (-P/2, P/2]. One prime more than the bound needs:
        // a wrong residue then shows as a value out of bounds.
        const std::int64_t r = representation_total_of(run_set(params));
        std::int64_t bits = exact::exact_bound_bits(2 * (params.n / 2));
        if (!is_full_run(params)) bits += 1 + std::bit_width(static_cast<std::uint64_t>(std::max<std::int64_t>(r, 1)));
        plan.primes = exact::primes_for_table(params.n, bits + 31);
        if (!line.checkpoint.empty()) {
            if (auto earlier = earlier_primes(line.checkpoint, params, bits + 31, plan.primes)) plan.primes = std::move(*earlier);
        }
    } else {
        plan.primes = {line.prime};
    }
    for (std::uint32_t prime : plan.primes) {
        RunParams with_prime = params;
        with_prime.prime = prime;
        SeriesEngine engine = SeriesEngine::passes;
        if (!line.engine_request) {
            engine = choose_engine(with_prime, line.vector_path, line.group);
        } else {
            const SeriesEngineEntry& entry = series_engine(*line.engine_request);
            if (auto why = entry.refusal(with_prime)) return CommandLineError{"--engine=" + std::string(entry.name) + " " + *why};
            engine = entry.id;
        }
        plan.engines.push_back(engine);
        plan.groups.push_back(line.group ? supported_group(with_prime, engine, *line.group)
                                         : choose_group(with_prime, line.vector_path, engine));
    }
    params.prime = plan.primes.front();
    const auto threads = decide_threads();
    if (const auto* error = std::get_if<CommandLineError>(&threads)) return *error;
    plan.threads = std::get<int>(threads);
    return plan;
}

}  // namespace nimparts
