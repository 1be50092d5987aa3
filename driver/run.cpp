// One run of the tool, in one process or as one of several MPI processes: the
// checks, the share of the representations, checkpoints, the sweep, the reduction
// and, on the first process, the result file and its manifest.
#include "driver/run.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <malloc.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <new>
#include <optional>
#include <set>
#include <string_view>
#include <variant>

#include "driver/checkpoint.hpp"
#include "driver/exit_status.hpp"
#include "driver/interrupt.hpp"
#include "driver/manifest.hpp"
#include "driver/memory.hpp"
#include "driver/output_file.hpp"
#include "driver/process_cleanup.hpp"
#include "driver/output_lock.hpp"
#include "driver/progress.hpp"
#include "driver/results.hpp"
#include "driver/run_plan.hpp"
#include "driver/text.hpp"
#include "engine/rep_ranges.hpp"
#include "engine/modular.hpp"
#include "engine/sweep.hpp"
#include "exact/exact_values.hpp"

namespace nimparts {

namespace {

namespace fs = std::filesystem;

int refuse(const std::string& message) {
    std::fprintf(stderr, "nimparts: %s\n", message.c_str());
    return exit_usage;
}

const char* engine_name(SeriesEngine engine) { return series_engine(engine).name; }

// Each process of an MPI job keeps its own checkpoint, FILE.rank-K-of-R; a
// single process (also nimparts-mpi -n 1) keeps FILE itself.
std::string checkpoint_path_for(const std::string& file, int rank, int ranks) {
    if (ranks == 1) return file;
    return file + ".rank-" + std::to_string(rank) + "-of-" + std::to_string(ranks);
}

// The numbers of processes that the checkpoints found for FILE were made by.
std::set<int> checkpoint_process_counts(const std::string& file) {
    std::set<int> counts;
    if (access(file.c_str(), F_OK) == 0) counts.insert(1);
    const fs::path path(file);
    const std::string folder = path.parent_path().empty() ? "." : path.parent_path().string();
    const std::string prefix = path.filename().string() + ".rank-";
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) return counts;
    while (const dirent* entry = readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(prefix)) continue;
        const std::string_view rest = name.substr(prefix.size());
        const auto of = rest.find("-of-");
        if (of == std::string_view::npos) continue;
        int rank = -1, ranks = 0;
        const auto first = std::from_chars(rest.data(), rest.data() + of, rank);
        const auto second = std::from_chars(rest.data() + of + 4, rest.data() + rest.size(), ranks);
        if (first.ec == std::errc() && first.ptr == rest.data() + of && second.ec == std::errc() &&
            second.ptr == rest.data() + rest.size() && ranks > 1 && rank >= 0 && rank < ranks) {
            counts.insert(ranks);
        }
    }
    closedir(listing);
    return counts;
}

// The checkpoint to resume from: none, one that belongs to this run, or a refusal.
struct Resume {
    std::optional<Checkpoint> checkpoint;
    std::optional<int> status;  // set on refusal
};

Resume load_checkpoint(const std::string& path, const RunParams& params, const std::vector<RepRange>& set,
                       const std::vector<std::uint32_t>& exact_primes) {
    Resume resume;
    const std::string shown = printable(path);
    std::string text;
    bool missing = false;
    if (auto error = read_regular_file(path, text, missing)) {
        if (!missing) resume.status = refuse("cannot read checkpoint " + shown + ": " + *error);
        return resume;
    }
    auto parsed = parse_checkpoint(text);
    if (const auto* why = std::get_if<std::string>(&parsed)) {
        resume.status = refuse("checkpoint " + shown + " is damaged: " + *why + "; it was left as it is");
        return resume;
    }
    Checkpoint& checkpoint = std::get<Checkpoint>(parsed);
    if (auto why = checkpoint_mismatch(checkpoint, params, set, exact_primes)) {
        resume.status = refuse("checkpoint " + shown + " belongs to another run: " + *why + "; it was left as it is");
        return resume;
    }
    resume.checkpoint = std::move(checkpoint);
    return resume;
}

Checkpoint snapshot(const RunParams& params, const std::vector<RepRange>& set, const ThreadSums& sums,
                    std::vector<RepRange> done) {
    Checkpoint checkpoint;
    checkpoint.n = params.n;
    checkpoint.prime = params.prime;
    checkpoint.m = params.m;
    checkpoint.ranges = set;
    checkpoint.done = std::move(done);
    for (std::uint64_t column : column_sums(sums)) {
        checkpoint.sums.push_back(static_cast<std::uint32_t>(column % params.prime));
    }
    return checkpoint;
}

// What the first process writes: OUT, its manifest, and the lock that keeps a
// second run off them.
struct Outputs {
    OutputTarget target;
    bool with_manifest = false;
    std::string manifest_path;
    OutputLock lock;
};

// The first process, before anyone computes: OUT and its manifest can be
// written, none of the run's files is another of them, and no other run holds OUT.
int prepare_outputs(const RunPlan& plan, const Distribution& distribution, Outputs& outputs) {
    const CommandLine& line = plan.line;
    const auto prepared = prepare_output(line.out);
    if (const auto* why = std::get_if<std::string>(&prepared)) return report_cannot_write(line.out, *why);
    outputs.target = std::get<OutputTarget>(prepared);
    // A manifest goes only beside a file that is replaced whole.
    outputs.with_manifest = line.write_manifest && outputs.target.replace;
    outputs.manifest_path = manifest_path_for(line.out);

    // A checkpoint over OUT would be written over the result, and its removal on
    // success would delete it.
    std::vector<std::pair<std::string, std::string>> files = {{"OUT " + printable(line.out), line.out}};
    if (outputs.with_manifest) files.emplace_back("its manifest " + printable(outputs.manifest_path), outputs.manifest_path);
    if (outputs.target.replace) {
        const std::string lock = lock_path_for(outputs.target.path);
        files.emplace_back("the lock file " + printable(lock), lock);
    }
    if (!line.checkpoint.empty()) {
        for (int rank = 0; rank < distribution.ranks; ++rank) {
            const std::string path = checkpoint_path_for(line.checkpoint, rank, distribution.ranks);
            files.emplace_back("the checkpoint " + printable(path), path);
            files.emplace_back("the checkpoint's lock file " + printable(lock_path_for(path)), lock_path_for(path));
        }
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        for (std::size_t j = i + 1; j < files.size(); ++j) {
            if (same_file(files[i].second, files[j].second)) {
                return refuse(files[i].first + " and " + files[j].first + " are the same file");
            }
        }
    }

    if (outputs.with_manifest) {
        const auto manifest_target = prepare_output(outputs.manifest_path);
        if (const auto* why = std::get_if<std::string>(&manifest_target)) {
            return report_cannot_write(outputs.manifest_path, *why);
        }
    }
    bool busy = false;
    if (auto why = outputs.lock.acquire(outputs.target, busy)) {
        if (busy) return refuse("cannot write " + printable(line.out) + ": " + *why);
        return report_cannot_write(line.out, *why);
    }
    return exit_success;
}

// Every process: the checkpoint of its share, if one exists and belongs to the
// run, and a place to save the next.
int prepare_checkpoint(const RunPlan& plan, const Distribution& distribution, const std::vector<RepRange>& set,
                       const std::string& path, Resume& resume, std::string& target_path, OutputLock& lock) {
    const CommandLine& line = plan.line;
    int status = exit_success;
    if (distribution.rank == 0) {
        // Checkpoints made by another number of processes hold other shares:
        // starting over would silently leave them behind.
        for (int count : checkpoint_process_counts(line.checkpoint)) {
            if (count == distribution.ranks) continue;
            const std::string made = count == 1 ? printable(line.checkpoint)
                                                : printable(line.checkpoint) + ".rank-*-of-" + std::to_string(count);
            status = refuse("checkpoint " + made + " was made by " + std::to_string(count) +
                            (count == 1 ? " process" : " processes") + ", this run has " +
                            std::to_string(distribution.ranks) + "; resume it with " + std::to_string(count) +
                            (count == 1 ? " process" : " processes") + ", or remove it to start over");
            break;
        }
    }
    if ((status = distribution.agree(status)) != exit_success) return status;
    // Writable first (a folder in its place cannot take a save), then read.
    const auto target = prepare_output(path);
    if (const auto* why = std::get_if<std::string>(&target)) return report_cannot_write(path, *why);
    target_path = std::get<OutputTarget>(target).path;
    // One run at a time on a checkpoint: a second would resume from it, save over
    // the first's saves and remove it when done.
    bool busy = false;
    if (auto why = lock.acquire(std::get<OutputTarget>(target), busy, "checkpoint")) {
        if (busy) return refuse("cannot use checkpoint " + printable(path) + ": " + *why);
        return report_cannot_write(path, *why);
    }
    resume = load_checkpoint(path, plan.params, set,
                             plan.line.exact ? plan.primes : std::vector<std::uint32_t>{});
    if (resume.status) return *resume.status;
    return exit_success;
}

// Everything one run holds from its checks to its result.
struct Run {
    const RunPlan& plan;
    const Distribution& distribution;
    RunParams params = plan.params;  // params.prime: the prime being run
    std::size_t prime_index = 0;
    SeriesEngine engine = plan.engines.front();
    const bool lead = distribution.rank == 0;
    // The first process: each prime's lines, reduced (and normalized for a full
    // run), for an exact run's reconstruction; the 64-bit column sums of the last.
    std::vector<std::vector<std::uint32_t>> residues;
    std::vector<std::uint64_t> columns;
    // An exact run, every process: its own undivided sums modulo each finished
    // prime, reduced over the processes only at the end (and kept in checkpoints).
    std::vector<std::vector<std::uint32_t>> local;
    Outputs outputs;
    // This process's share: all of the run, or whole items of it.
    std::vector<RepRange> set;
    bool checkpointing = !plan.line.checkpoint.empty();
    std::string checkpoint_path = checkpoint_path_for(plan.line.checkpoint, distribution.rank, distribution.ranks);
    std::string checkpoint_target;  // the file itself, a symbolic link followed
    OutputLock checkpoint_lock;     // held for the whole run
    Resume resume;
    std::vector<RepRange> already, work;  // finished before, still to do
    std::uint64_t threads = 1, needed = 0, node_needed = 0;
    ThreadSums sums;
    double t0 = 0;
    int team = 1;  // the threads that really ran the sweep
    // For the status line: when this process began sweeping, and how many
    // representations it has computed since.
    std::chrono::steady_clock::time_point progress_start = std::chrono::steady_clock::now();
    std::int64_t computed = 0;
    std::int64_t done = 0;
    // The checkpoint on disk: what the latest save said, and what it holds.
    std::optional<std::string> save_error;
    std::int64_t saved = 0;             // representations of the prime below
    std::size_t saved_prime_index = 0;  // an exact run: the prime the file is in
    bool ever_saved = false, warned = false;

    Run(const RunPlan& p, const Distribution& d) : plan(p), distribution(d) {}

    int out_of_memory(const std::optional<MemoryShortfall>& why) const {
        if (distribution.node_rank == 0) {
            std::fprintf(stderr, "nimparts: %s\n",
                         memory_shortfall_message(needed, node_needed, threads, distribution.node_processes, why)
                             .c_str());
        }
        return exit_out_of_memory;
    }

    // What the checkpoint file on disk holds after a failed save: an exact run's
    // finished primes too.
    std::string held() const {
        if (!ever_saved) return "no checkpoint was saved";
        std::string text = "it holds " + std::to_string(saved) + " of " +
                           std::to_string(representation_total_of(set)) + " representations";
        if (plan.line.exact) {
            const std::size_t before = saved_prime_index;
            text += " of prime " + std::to_string(before + 1) + " of " + std::to_string(plan.primes.size());
            if (before > 0) {
                text += ", and every representation of the " + std::to_string(before) +
                        (before == 1 ? " prime" : " primes") + " before it";
            }
        }
        return text + ", from an earlier save";
    }

    void save(const ThreadSums& rows, const std::vector<RepRange>& finished, ProgressLine* progress) {
        const std::vector<RepRange> all_done = merge_ranges(already, finished);
        Checkpoint checkpoint = snapshot(params, set, rows, all_done);
        if (plan.line.exact) {
            checkpoint.primes = plan.primes;
            checkpoint.prime_index = static_cast<std::int64_t>(prime_index);
            checkpoint.finished.assign(local.begin(), local.begin() + static_cast<std::ptrdiff_t>(prime_index));
        }
        save_error = write_file_safely(checkpoint_path, checkpoint_text(checkpoint));
        if (!save_error) {
            saved = representation_total_of(all_done);
            saved_prime_index = prime_index;
            ever_saved = true;
        } else if (!warned && interrupt_signal() == 0) {
            if (progress) progress->erase();
            std::fprintf(stderr, "nimparts: cannot write checkpoint %s: %s; the run goes on\n",
                         printable(checkpoint_path).c_str(), save_error->c_str());
            warned = true;
        }
    }
};

// The run in the layout of pairs that earlier releases used for shards and for
// the processes' shares.
RunParams pair_layout_params(const RunPlan& plan) {
    RunParams params = plan.params;
    if (!plan.pair_layout_shard.empty()) {
        params.shard = plan.pair_layout_shard;
        params.rstart = static_cast<std::int32_t>(params.shard.front().begin);
        params.rend = static_cast<std::int32_t>(params.shard.back().end);
    }
    return params;
}

// A checkpoint of an earlier release holds the same run in the layout of pairs:
// where every process's checkpoint belongs to that layout and not to this one,
// the run resumes in it (its file then combines with that release's shards).
void adopt_pair_layout(Run& run, const std::vector<RepRange>& pair_set) {
    if (pair_set == run.set) return;
    const RunParams pair_params = pair_layout_params(run.plan);
    const std::vector<std::uint32_t> primes = run.plan.line.exact ? run.plan.primes : std::vector<std::uint32_t>{};
    int other = 1;
    std::string text;
    bool missing = false;
    if (!read_regular_file(run.checkpoint_path, text, missing)) {
        const auto parsed = parse_checkpoint(text);
        if (const auto* checkpoint = std::get_if<Checkpoint>(&parsed)) {
            if (checkpoint_mismatch(*checkpoint, run.plan.params, run.set, primes) &&
                !checkpoint_mismatch(*checkpoint, pair_params, pair_set, primes)) {
                other = 0;
            }
        }
    }
    if (run.distribution.agree(other) != 0) return;
    const std::uint32_t prime = run.params.prime;
    run.params = pair_params;
    run.params.prime = prime;
    run.set = pair_set;
}

// The share of this process, and what a checkpoint of it already holds.
int resume_or_start(Run& run) {
    const RunParams& params = run.params;
    const Distribution& distribution = run.distribution;
    // Shares keep the groups of eight whole; the layout depends on the run, never
    // on --group, so that checkpoints do not either.
    auto share = [&distribution](const RunParams& of, int layout) {
        return distribution.ranks > 1 ? share_of_set(of, run_set(of), layout, distribution.rank, distribution.ranks)
                                      : run_set(of);
    };
    run.set = share(params, 8);
    if (run.checkpointing) adopt_pair_layout(run, share(pair_layout_params(run.plan), 2));
    if (run.checkpointing) {
        const int status =
            prepare_checkpoint(run.plan, distribution, run.set, run.checkpoint_path, run.resume, run.checkpoint_target,
                               run.checkpoint_lock);
        if (status != exit_success) return status;
    }
    if (run.resume.checkpoint) {
        Checkpoint& checkpoint = *run.resume.checkpoint;
        const std::size_t primes = run.plan.primes.size();
        if (run.plan.line.exact && static_cast<std::size_t>(checkpoint.prime_index) >= primes) {
            // Stopped in a prime this run does not take: all of its own are
            // finished, the last as the current prime with nothing left to do.
            checkpoint.sums = checkpoint.finished[primes - 1];
            checkpoint.done = run.set;
            checkpoint.finished.resize(primes - 1);
            checkpoint.prime_index = static_cast<std::int64_t>(primes - 1);
        }
        run.already = checkpoint.done;
        // Until this run saves, the file on disk is what it resumed from.
        run.ever_saved = true;
        run.saved = representation_total_of(checkpoint.done);
        run.saved_prime_index = static_cast<std::size_t>(checkpoint.prime_index);
        // An exact run goes on at the prime it was stopped in.
        run.local = checkpoint.finished;
        run.prime_index = static_cast<std::size_t>(checkpoint.prime_index);
        run.params.prime = run.plan.primes[run.prime_index];
        run.engine = run.plan.engines[run.prime_index];
    }
    run.work = subtract_ranges(run.set, run.already);
    return exit_success;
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

// What every process on this machine needs together, against what the machine,
// the cgroup and the address space allow now; then the rows.
int check_memory(Run& run) {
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
        const std::string count = asked == std::numeric_limits<std::uint64_t>::max()
                                      ? std::string("more than 2^64")
                                      : std::to_string(asked);
        const std::string limit = cap && cap->first < counted
                                      ? std::to_string(cap->first) + ", " + cap->second
                                      : std::to_string(counted) + ", the OpenMP runtime's count";
        return run.distribution.agree(refuse("OMP_NUM_THREADS asks for " + count +
                                             " threads, more than this system lets a process start (" + limit + ")"));
    }
    omp_set_num_threads(thread_limit);
    run.threads = static_cast<std::uint64_t>(thread_limit);
    for (std::size_t i = 0; i < run.plan.primes.size(); ++i) {
        RunParams with_prime = run.params;
        with_prime.prime = run.plan.primes[i];
        run.needed = std::max(run.needed, run_memory_bytes(with_prime, run.threads, run.plan.engines[i],
                                                           run.plan.groups[i]));
    }
    // An exact run keeps every prime's lines for the reconstruction.
    if (run.plan.line.exact) run.needed += run.plan.primes.size() * row_length(run.params) * sizeof(std::uint32_t);
    run.node_needed = run.distribution.node_sum(run.needed);
    if (const auto shortfall = memory_shortfall(run.needed, run.node_needed, run.threads)) {
        return run.out_of_memory(shortfall);
    }
    return exit_success;
}

int allocate_sums(Run& run) {
    try {
        run.sums.assign(run.threads, std::vector<std::uint32_t>(row_length(run.params), 0u));
    } catch (const std::bad_alloc&) {
        return run.out_of_memory(memory_shortfall(run.needed, run.node_needed, run.threads));
    }
    // Row 0 starts from what the checkpoint holds; the rows then always sum to
    // everything finished.
    if (run.resume.checkpoint) run.sums[0] = run.resume.checkpoint->sums;
    return exit_success;
}

// The sweep, with its status line and its checkpoints; interrupts stay caught
// through the writing, so that a signal then lets the run finish.
int sweep(Run& run) {
    const CommandLine& line = run.plan.line;
    if (run.t0 == 0) {  // the first sweep: elapsed covers every prime
        run.t0 = omp_get_wtime();
        run.progress_start = std::chrono::steady_clock::now();
    }
    const bool show_progress = run.lead && (line.progress == ProgressMode::always ||
                                            (line.progress == ProgressMode::when_terminal && isatty(STDERR_FILENO)));
    std::string label = engine_name(run.engine);
    if (line.exact) {
        label += ", prime " + std::to_string(run.prime_index + 1) + " of " + std::to_string(run.plan.primes.size()) +
                 " (" + std::to_string(run.params.prime) + ")";
    }
    // The whole run's progress: an exact run's earlier primes count as done, and
    // the time left covers the primes still to come.
    const std::int64_t per_prime = representation_total_of(run.set);
    const std::int64_t primes = line.exact ? static_cast<std::int64_t>(run.plan.primes.size()) : 1;
    ProgressLine progress(show_progress, per_prime * primes,
                          static_cast<std::int64_t>(run.prime_index) * per_prime + representation_total_of(run.already),
                          label, run.progress_start, run.computed);
    SweepHooks hooks;
    if (progress.enabled()) hooks.on_progress = [&progress](std::int64_t done) { progress.update(done); };
    run.team = static_cast<int>(run.threads);
    hooks.on_team = [&run](int ran) { run.team = ran; };
    auto last_save = std::chrono::steady_clock::now();
    if (run.checkpointing) {
        hooks.round_due = [&] {
            return interrupt_signal() != 0 ||
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - last_save).count() >=
                       line.checkpoint_interval;
        };
        hooks.on_round_end = [&](const ThreadSums& rows, const std::vector<RepRange>& finished) {
            const bool stopping = interrupt_signal() != 0;
            run.save(rows, finished, &progress);
            last_save = std::chrono::steady_clock::now();
            return stopping;
        };
        catch_interrupts();
    }
    int status = exit_success;
    try {
        run.done = run_sweep_over(run.params, run.work, run.sums,
                                  SweepOptions{line.vector_path, run.engine, run.plan.groups[run.prime_index]}, hooks);
        run.computed += run.done;
    } catch (const std::bad_alloc&) {
        status = run.out_of_memory(memory_shortfall(run.needed, run.node_needed, run.threads));
    }
    progress.erase();
    const int signal_number = run.checkpointing ? interrupt_signal() : 0;
    if (status == exit_success && signal_number != 0) status = 128 + signal_number;
    return status;
}

// Stopped anywhere (agreed >= 128): every process saves what it has and says so.
int finish_interrupted(Run& run, int status, int agreed) {
    if (!run.checkpointing || agreed < 128 || status == exit_out_of_memory) return agreed;
    if (run.done == representation_total_of(run.work)) run.save(run.sums, run.work, nullptr);  // finished, but stopping
    const std::string shown = printable(run.checkpoint_path);
    const std::int64_t total = representation_total_of(run.set);
    if (run.save_error) {
        // Not saved: saying so is the one thing left to do for the user.
        std::fprintf(stderr, "nimparts: interrupted, but the checkpoint %s could not be written: %s; %s\n",
                     shown.c_str(), run.save_error->c_str(), run.held().c_str());
    } else {
        const std::string of_prime = run.plan.line.exact ? " of prime " + std::to_string(run.prime_index + 1) + " of " +
                                                               std::to_string(run.plan.primes.size())
                                                         : std::string();
        std::fprintf(stderr,
                     "nimparts: interrupted; %lld of %lld representations%s saved in %s; run the same command "
                     "again to resume\n",
                     static_cast<long long>(representation_total_of(run.already) + run.done),
                     static_cast<long long>(total), of_prime.c_str(), shown.c_str());
    }
    const int unsaved = run.distribution.agree(run.save_error ? 1 : 0);
    return unsaved != 0 ? exit_output_failure : agreed;
}

Manifest manifest_of(const Run& run, const WrittenResult& written) {
    Manifest manifest;
    manifest.n = run.params.n;
    manifest.prime = run.params.prime;
    manifest.m = run.params.m;
    manifest.ranges = run_set(run.params);
    manifest.normalized = is_full_run(run.params);
    manifest.lines = written.lines;
    manifest.digest = written.digest;
    std::vector<std::string> names;
    for (SeriesEngine engine : run.plan.engines) {
        if (std::find(names.begin(), names.end(), engine_name(engine)) == names.end()) names.push_back(engine_name(engine));
    }
    for (const auto& name : names) manifest.engine += (manifest.engine.empty() ? "" : "+") + name;
    if (run.plan.line.exact) {
        manifest.exact = true;
        manifest.primes = run.plan.primes;
        manifest.prime = 0;
    }
    for (int group : run.plan.groups) manifest.group = std::max<std::int64_t>(manifest.group, group);
    manifest.threads = run.team;
    manifest.ranks = run.distribution.mpi ? run.distribution.ranks : 0;
    manifest.elapsed_seconds = written.elapsed_seconds;
    manifest.tool_version = NIMPARTS_VERSION;
    manifest.date = utc_now();
    return manifest;
}

// One prime's sums. A plain run: 64-bit column sums over threads and processes,
// to the first process. An exact run: this process's own sums modulo the prime,
// reduced over the processes with all the others at the end.
void collect(Run& run) {
    run.columns = column_sums(run.sums);
    if (!run.plan.line.exact) {
        run.distribution.reduce(run.columns);
        return;
    }
    std::vector<std::uint32_t> lines(run.columns.size());
    for (std::size_t k = 0; k < lines.size(); ++k) {
        lines[k] = static_cast<std::uint32_t>(run.columns[k] % run.params.prime);
    }
    run.local.push_back(std::move(lines));
}

// Every prime's sums over the processes, reduced and, for a full run,
// normalized: the first process's residues for the reconstruction.
void reduce_primes(Run& run) {
    const bool full = is_full_run(run.params);
    for (std::size_t i = 0; i < run.plan.primes.size(); ++i) {
        const std::uint32_t p = run.plan.primes[i];
        std::vector<std::uint64_t> sums(run.local[i].begin(), run.local[i].end());
        run.distribution.reduce(sums);
        if (!run.lead) continue;
        const std::uint64_t factor = full ? inverse_mod(representation_count(run.params), p) : 1;
        std::vector<std::uint32_t> lines(sums.size());
        for (std::size_t k = 0; k < lines.size(); ++k) lines[k] = static_cast<std::uint32_t>(mul_mod(sums[k] % p, factor, p));
        run.residues.push_back(std::move(lines));
    }
}

// The next prime of an exact run: its engine, rows from zero, all of the set to
// do; a checkpoint records at once that the previous prime is finished.
void next_prime(Run& run) {
    ++run.prime_index;
    run.params.prime = run.plan.primes[run.prime_index];
    run.engine = run.plan.engines[run.prime_index];
    for (auto& row : run.sums) std::fill(row.begin(), row.end(), 0u);
    run.already.clear();
    run.work = run.set;
    run.done = 0;
    if (run.checkpointing) run.save(run.sums, {}, nullptr);
}

// Exact values from every prime's lines; each must lie within its bound (for a
// full run 0 <= count < 2^bound; for undivided sums over R representations,
// |sum| <= R 2^bound), or a residue is wrong.
int reconstruct_lines(const Run& run, std::vector<std::string>& values) {
    const exact::Garner garner(run.plan.primes);
    const bool full = is_full_run(run.params);
    const std::int64_t r = std::max<std::int64_t>(representation_total_of(run_set(run.params)), 1);
    exact::Integer x, bound;
    std::vector<std::uint32_t> residues(run.plan.primes.size());
    values.resize(run.columns.size());
    const std::int64_t top_bits = exact::exact_bound_bits(2 * (static_cast<std::int64_t>(values.size()) - 1));
    for (std::size_t k = 0; k < values.size(); ++k) {
        for (std::size_t i = 0; i < residues.size(); ++i) residues[i] = run.residues[i][k];
        garner.reconstruct(residues, !full, x.value);
        mpz_set_ui(bound.value, 1);
        mpz_mul_2exp(bound.value, bound.value,
                     static_cast<mp_bitcnt_t>(exact::line_bound_bits(2 * static_cast<std::int64_t>(k), top_bits)));
        if (!full) mpz_mul_ui(bound.value, bound.value, static_cast<unsigned long>(r));
        if (mpz_cmpabs(x.value, bound.value) > 0 || (full && mpz_sgn(x.value) < 0)) {
            std::fprintf(stderr, "nimparts: internal error: line %zu (k=%zu) is out of its bound: a residue is wrong "
                         "(bad memory or a bug); nothing was written\n", k + 1, k);
            return exit_internal_error;
        }
        values[k] = exact::decimal(x.value);
    }
    return exit_success;
}

// The first process writes OUT and its manifest, both synced before either
// replaces its old file. On failure, what could not be written and why, for
// run_tool to report with what the checkpoint then holds.
int write_outputs(Run& run, std::string& failure) {
    if (!run.lead) return exit_success;
    const Outputs& outputs = run.outputs;
    auto cannot_write = [&](const std::string& path, const std::string& why) {
        failure = "cannot write " + printable(path) + ": " + why;
        return exit_output_failure;
    };
    std::vector<std::string> values;
    if (run.plan.line.exact) {
        if (const int status = reconstruct_lines(run, values); status != exit_success) return status;
    }
    OutputFile result(outputs.target);
    WrittenResult written;
    if (auto error = result.open()) return cannot_write(run.plan.line.out, *error);
    const int status = run.plan.line.exact ? write_exact_results(run.params, values, run.t0, result, written)
                                           : write_results(run.params, run.columns, run.t0, result, written);
    if (status != exit_success) return cannot_write(run.plan.line.out, result.error().value_or("write failed"));
    std::vector<OutputFile*> files = {&result};
    std::optional<OutputFile> manifest_file;
    if (outputs.with_manifest) {
        const auto target = prepare_output(outputs.manifest_path);
        if (const auto* why = std::get_if<std::string>(&target)) return cannot_write(outputs.manifest_path, *why);
        manifest_file.emplace(std::get<OutputTarget>(target));
        if (auto error = manifest_file->open()) return cannot_write(outputs.manifest_path, *error);
        const std::string text = manifest_text(manifest_of(run, written));
        manifest_file->write(text.data(), text.size());
        files.push_back(&*manifest_file);
    }
    if (const auto failed = finish_together(files)) {
        return cannot_write(failed->index == 0 ? run.plan.line.out : outputs.manifest_path, failed->reason);
    }
    return exit_success;
}

}  // namespace

int run_tool(const RunPlan& plan, const Distribution& distribution) {
    // An exact run sweeps prime after prime, each with the same buffers on every
    // thread: kept in the heap rather than returned to the system, they are not
    // faulted in and cleared again for each prime (measured: a tenth of a prime's
    // time at N = 2^18 on 15 threads). The memory check counts them once anyway.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    Run run(plan, distribution);
    // Every step is collective: all processes learn the worst status and end alike.
    auto step = [&](int status) { return distribution.agree(status); };
    int status = step(run.lead ? prepare_outputs(plan, distribution, run.outputs) : exit_success);
    if (status == exit_success) status = step(resume_or_start(run));
    if (status == exit_success) status = step(check_memory(run));
    if (status == exit_success) status = step(allocate_sums(run));
    if (status != exit_success) return status;

    struct Release {  // interrupts caught by the sweep stay so through the writing
        bool active;
        ~Release() {
            if (active) release_interrupts();
        }
    } release{run.checkpointing};
    // Each prime in turn (one for a plain run), its sums kept; then OUT.
    for (;;) {
        const int swept = sweep(run);
        if (const int agreed = step(swept); agreed != exit_success) return finish_interrupted(run, swept, agreed);
        collect(run);
        if (run.prime_index + 1 == plan.primes.size()) break;
        next_prime(run);
    }
    if (plan.line.exact) reduce_primes(run);
    std::string failure;
    status = step(write_outputs(run, failure));
    // The checkpoint itself goes, not a symbolic link that led to it.
    if (status == exit_success && run.checkpointing) unlink(run.checkpoint_target.c_str());
    // OUT could not be written: the whole sweep goes into the checkpoint, so that
    // running the same command again only writes; the one line says whether it did.
    if (status == exit_output_failure && run.checkpointing) {
        run.warned = true;
        run.save(run.sums, run.work, nullptr);
        if (!failure.empty()) {
            failure += run.save_error ? "; the checkpoint " + printable(run.checkpoint_path) +
                                            " could not be written either: " + *run.save_error + "; " + run.held()
                                      : "; the finished sweep is saved in the checkpoint " +
                                            printable(run.checkpoint_path) + ": run the same command again to write it";
        }
    }
    if (!failure.empty()) std::fprintf(stderr, "nimparts: %s\n", failure.c_str());
    return status;
}

void report_command_line_error(const CommandLineError& error) {
    if (error.show_usage) {
        std::fprintf(stderr, "%s\n", error.message.c_str());
    } else {
        std::fprintf(stderr, "nimparts: %s\n", error.message.c_str());
    }
}

int print_help_or_version(const CommandLine& line) {
    if (closed_at_start(STDOUT_FILENO)) return report_cannot_write("standard output", std::strerror(EBADF));
    std::fputs(line.action == Action::help ? help_text().c_str() : version_text().c_str(), stdout);
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return exit_success;
    return report_cannot_write("standard output", std::strerror(errno));
}

}  // namespace nimparts
