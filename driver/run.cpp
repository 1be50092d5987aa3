// One run of the tool, in one process or as one of several MPI processes, as
// stages that take and return values: the outputs checked (the first process),
// this process's share and what its checkpoint holds, the memory it needs, each
// prime's sums, the lines, and the files. Every stage is collective: the
// processes agree on the worst status after each, and only the process that
// found a fault says what it is.
#include "driver/run.hpp"

#include <malloc.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <variant>

#include "driver/checkpoint.hpp"
#include "driver/interrupt.hpp"
#include "driver/memory.hpp"
#include "driver/progress.hpp"
#include "driver/result_writer.hpp"
#include "driver/results.hpp"
#include "driver/text.hpp"
#include "engine/modular.hpp"
#include "engine/rep_ranges.hpp"
#include "engine/sweep.hpp"
#include "exact/exact_values.hpp"

namespace nimparts {

namespace {

const char* engine_name(SeriesEngine engine) { return series_engine(engine).name; }

// The stage's own failure where it arose; elsewhere the agreed status, silent.
template <class Value>
Result<Value> agreed(const Distribution& distribution, Result<Value> result) {
    const Failure* failure = std::get_if<Failure>(&result);
    const int worst = distribution.agree(failure ? failure->status : exit_success);
    if (worst == exit_success || failure) return result;
    return silent(worst);
}

Step agreed(const Distribution& distribution, Step step) {
    const int worst = distribution.agree(step ? step->status : exit_success);
    if (worst == exit_success || step) return step;
    return silent(worst);
}

std::vector<std::uint32_t> exact_primes(const RunPlan& plan) {
    return plan.line.exact ? plan.primes : std::vector<std::uint32_t>{};
}

// ---- The outputs, checked by the first process before anyone computes.

// OUT and its manifest can be written, none of the run's files (its lock, the
// checkpoints and theirs included) is another of them, and no other run holds
// OUT. A checkpoint over OUT would be written over the result, and its removal
// on success would delete it.
Step prepare_outputs(const RunPlan& plan, const Distribution& distribution, ResultWriter& writer) {
    const CommandLine& line = plan.line;
    const auto no_aliases = [&](const std::vector<NamedPath>& written) -> Step {
        std::vector<NamedPath> files = written;
        if (!line.checkpoint.empty()) {
            for (int rank = 0; rank < distribution.ranks; ++rank) {
                const std::string path = checkpoint_path_for(line.checkpoint, rank, distribution.ranks);
                files.push_back({"the checkpoint " + printable(path), path});
                files.push_back({"the checkpoint's lock file " + printable(lock_path_for(path)), lock_path_for(path)});
            }
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            for (std::size_t j = i + 1; j < files.size(); ++j) {
                if (same_file(files[i].path, files[j].path)) {
                    return refusal(files[i].label + " and " + files[j].label + " are the same file");
                }
            }
        }
        return std::nullopt;
    };
    return writer.prepare(line.out, line.write_manifest, no_aliases);
}

// ---- This process's share, and what its checkpoint already holds.

struct Share {
    RunParams params;           // the plan's, or an earlier release's layout of pairs
    std::vector<RepRange> set;  // this process's representations
    std::unique_ptr<CheckpointFile> checkpoint;  // with --checkpoint
    std::optional<Checkpoint> resumed;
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

// Checkpoints made by another number of processes hold other shares: starting
// over would silently leave them behind.
Step other_process_counts(const CommandLine& line, int ranks) {
    for (int count : checkpoint_process_counts(line.checkpoint)) {
        if (count == ranks) continue;
        const std::string made = count == 1 ? printable(line.checkpoint)
                                            : printable(line.checkpoint) + ".rank-*-of-" + std::to_string(count);
        const std::string processes = std::to_string(count) + (count == 1 ? " process" : " processes");
        return refusal("checkpoint " + made + " was made by " + processes + ", this run has " + std::to_string(ranks) +
                       "; resume it with " + processes + ", or remove it to start over");
    }
    return std::nullopt;
}

Result<Share> share_and_resume(const RunPlan& plan, const Distribution& distribution) {
    // Shares keep the groups of eight whole; the layout depends on the run, never
    // on --group, so that checkpoints do not either.
    auto share_of = [&distribution](const RunParams& of, int layout) {
        return distribution.ranks > 1 ? share_of_set(of, run_set(of), layout, distribution.rank, distribution.ranks)
                                      : run_set(of);
    };
    Share share{plan.params, share_of(plan.params, 8), nullptr, std::nullopt};
    if (plan.line.checkpoint.empty()) return share;
    const std::string path = checkpoint_path_for(plan.line.checkpoint, distribution.rank, distribution.ranks);
    const std::vector<std::uint32_t> primes = exact_primes(plan);

    // A checkpoint of an earlier release holds the same run in the layout of
    // pairs: where every process's checkpoint belongs to that layout and not to
    // this one, the run resumes in it (its file then combines with that
    // release's shards).
    const RunParams pair_params = pair_layout_params(plan);
    const std::vector<RepRange> pair_set = share_of(pair_params, 2);
    if (pair_set != share.set) {
        const auto found = peek_checkpoint(path);
        const bool pair_layout = found && checkpoint_mismatch(*found, plan.params, share.set, primes) &&
                                 !checkpoint_mismatch(*found, pair_params, pair_set, primes);
        if (distribution.agree(pair_layout ? 0 : 1) == 0) {
            share.params = pair_params;
            share.set = pair_set;
        }
    }
    if (auto refused = agreed(distribution, distribution.rank == 0 ? other_process_counts(plan.line, distribution.ranks)
                                                                   : Step{})) {
        return *refused;
    }
    share.checkpoint = std::make_unique<CheckpointFile>(path);
    auto opened = share.checkpoint->open(share.params, share.set, primes);
    if (auto* failure = std::get_if<Failure>(&opened)) return std::move(*failure);
    share.resumed = std::move(std::get<std::optional<Checkpoint>>(opened));
    if (share.resumed && plan.line.exact && static_cast<std::size_t>(share.resumed->prime_index) >= plan.primes.size()) {
        // Stopped in a prime this run does not take: all of its own are finished,
        // the last as the current prime with nothing left to do.
        Checkpoint& checkpoint = *share.resumed;
        const std::size_t count = plan.primes.size();
        checkpoint.sums = checkpoint.finished[count - 1];
        checkpoint.done = share.set;
        checkpoint.finished.resize(count - 1);
        checkpoint.prime_index = static_cast<std::int64_t>(count - 1);
    }
    return share;
}

// ---- The memory every process on this machine needs together.

struct MemoryNeed {
    std::uint64_t needed = 0;       // this process
    std::uint64_t node_needed = 0;  // the processes on this machine
};

Failure out_of_memory(const RunPlan& plan, const Distribution& distribution, const MemoryNeed& need,
                      const std::optional<MemoryShortfall>& why) {
    if (distribution.node_rank != 0) return silent(exit_out_of_memory);  // its first process says it
    return {exit_out_of_memory, memory_shortfall_message(need.needed, need.node_needed, plan.threads,
                                                         distribution.node_processes, why)};
}

Result<MemoryNeed> check_memory(const RunPlan& plan, const Distribution& distribution, const Share& share) {
    MemoryNeed need;
    const auto threads = static_cast<std::uint64_t>(plan.threads);
    for (std::size_t i = 0; i < plan.primes.size(); ++i) {
        RunParams with_prime = share.params;
        with_prime.prime = plan.primes[i];
        need.needed = std::max(need.needed, run_memory_bytes(with_prime, threads, plan.engines[i], plan.groups[i]));
    }
    // An exact run keeps every prime's lines for the reconstruction.
    if (plan.line.exact) need.needed += plan.primes.size() * row_length(share.params) * sizeof(std::uint32_t);
    need.node_needed = distribution.node_sum(need.needed);
    if (const auto shortfall = memory_shortfall(need.needed, need.node_needed, threads)) {
        return out_of_memory(plan, distribution, need, shortfall);
    }
    return need;
}

// ---- Each prime's sums.

struct Sums {
    // A plain run: the column sums, reduced over the processes to the first.
    std::vector<std::uint64_t> columns;
    // An exact run, every process: its own undivided sums modulo each prime,
    // reduced over the processes only at the end.
    std::vector<std::vector<std::uint32_t>> per_prime;
    int team = 1;   // the threads that really ran the sweep
    double t0 = 0;  // when the first sweep began
    std::optional<Checkpoint> complete;  // with --checkpoint: everything, ready to save
};

// The sweeps of an exact run's primes in turn (one for a plain run), with the
// status line and the checkpoint's saves; it owns what changes between them.
class PrimeSweeps {
public:
    PrimeSweeps(const RunPlan& plan, const Distribution& distribution, const Share& share, const MemoryNeed& need)
        : plan_(plan), distribution_(distribution), share_(share), need_(need), params_(share.params) {}

    Result<Sums> run() {
        if (auto failure = allocate()) return *failure;
        Sums sums;
        sums.t0 = omp_get_wtime();
        for (;;) {
            const Step swept = sweep_one(sums);
            if (auto stopped = agreed(distribution_, swept)) return stopped_at(swept, *stopped);
            if (plan_.line.exact) {
                per_prime_.push_back(normalized_residues(column_sums(rows_), params_.prime, 1));
            } else {
                sums.columns = column_sums(rows_);
                distribution_.reduce(sums.columns);
            }
            if (prime_index_ + 1 == plan_.primes.size()) break;
            next_prime();
        }
        if (share_.checkpoint) sums.complete = checkpoint_of(rows_, work_);
        sums.per_prime = std::move(per_prime_);
        return sums;
    }

private:
    Step allocate() {
        try {
            rows_.assign(static_cast<std::size_t>(plan_.threads), std::vector<std::uint32_t>(row_length(params_), 0u));
        } catch (const std::bad_alloc&) {
            return out_of_memory(plan_, distribution_, need_, memory_shortfall(need_.needed, need_.node_needed,
                                                                               static_cast<std::uint64_t>(plan_.threads)));
        }
        if (const auto& resumed = share_.resumed) {
            // Row 0 starts from what the checkpoint holds; the rows then always
            // sum to everything finished. An exact run goes on at its prime.
            rows_[0] = resumed->sums;
            already_ = resumed->done;
            per_prime_ = resumed->finished;
            prime_index_ = static_cast<std::size_t>(resumed->prime_index);
        }
        params_.prime = plan_.primes[prime_index_];
        work_ = subtract_ranges(share_.set, already_);
        return std::nullopt;
    }

    // The next prime of an exact run: rows from zero, all of the set to do; a
    // checkpoint records at once that the previous prime is finished.
    void next_prime() {
        ++prime_index_;
        params_.prime = plan_.primes[prime_index_];
        for (auto& row : rows_) std::fill(row.begin(), row.end(), 0u);
        already_.clear();
        work_ = share_.set;
        done_ = 0;
        if (share_.checkpoint) save(rows_, {}, nullptr);
    }

    Checkpoint checkpoint_of(const ThreadSums& rows, const std::vector<RepRange>& finished) const {
        Checkpoint checkpoint = snapshot(params_, share_.set, rows, merge_ranges(already_, finished));
        if (plan_.line.exact) {
            checkpoint.primes = plan_.primes;
            checkpoint.prime_index = static_cast<std::int64_t>(prime_index_);
            checkpoint.finished.assign(per_prime_.begin(), per_prime_.begin() + static_cast<std::ptrdiff_t>(prime_index_));
        }
        return checkpoint;
    }

    void save(const ThreadSums& rows, const std::vector<RepRange>& finished, ProgressLine* progress) {
        const auto error = share_.checkpoint->save(checkpoint_of(rows, finished));
        if (error && !warned_ && interrupt_signal() == 0) {
            if (progress) progress->erase();
            std::fprintf(stderr, "nimparts: cannot write checkpoint %s: %s; the run goes on\n",
                         printable(share_.checkpoint->path()).c_str(), error->c_str());
            warned_ = true;
        }
    }

    // One prime's sweep; 128 + the signal when told to stop.
    Step sweep_one(Sums& sums) {
        const CommandLine& line = plan_.line;
        const SeriesEngine engine = plan_.engines[prime_index_];
        const bool show_progress = distribution_.rank == 0 &&
                                   (line.progress == ProgressMode::always ||
                                    (line.progress == ProgressMode::when_terminal && isatty(STDERR_FILENO)));
        std::string label = engine_name(engine);
        if (line.exact) {
            label += ", prime " + std::to_string(prime_index_ + 1) + " of " + std::to_string(plan_.primes.size()) +
                     " (" + std::to_string(params_.prime) + ")";
        }
        // The whole run's progress: an exact run's earlier primes count as done,
        // and the time left covers the primes still to come.
        const std::int64_t per_prime = representation_total_of(share_.set);
        const std::int64_t primes = line.exact ? static_cast<std::int64_t>(plan_.primes.size()) : 1;
        ProgressLine progress(show_progress, per_prime * primes,
                              static_cast<std::int64_t>(prime_index_) * per_prime + representation_total_of(already_),
                              label, progress_start_, computed_);
        SweepHooks hooks;
        if (progress.enabled()) hooks.on_progress = [&progress](std::int64_t done) { progress.update(done); };
        sums.team = plan_.threads;
        hooks.on_team = [&sums](int ran) { sums.team = ran; };
        auto last_save = std::chrono::steady_clock::now();
        if (share_.checkpoint) {
            hooks.round_due = [&] {
                return interrupt_signal() != 0 ||
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - last_save).count() >=
                           line.checkpoint_interval;
            };
            hooks.on_round_end = [&](const ThreadSums& rows, const std::vector<RepRange>& finished) {
                const bool stopping = interrupt_signal() != 0;
                save(rows, finished, &progress);
                last_save = std::chrono::steady_clock::now();
                return stopping;
            };
            catch_interrupts();
        }
        Step step;
        try {
            done_ = run_sweep_over(params_, work_, rows_, SweepOptions{line.vector_path, engine, plan_.groups[prime_index_]},
                                   hooks);
            computed_ += done_;
        } catch (const std::bad_alloc&) {
            step = out_of_memory(plan_, distribution_, need_,
                                 memory_shortfall(need_.needed, need_.node_needed, static_cast<std::uint64_t>(plan_.threads)));
        }
        progress.erase();
        const int signal_number = share_.checkpoint ? interrupt_signal() : 0;
        if (!step && signal_number != 0) step = silent(128 + signal_number);
        return step;
    }

    // Stopped anywhere (agreed >= 128): every process saves what it has and says so.
    Failure stopped_at(const Step& mine, const Failure& agreed_failure) {
        const int agreed_status = agreed_failure.status;
        if (!share_.checkpoint || agreed_status < 128 || (mine && mine->status == exit_out_of_memory)) {
            return agreed_failure;
        }
        // Finished, but stopping: the save is of everything.
        if (done_ == representation_total_of(work_)) save(rows_, work_, nullptr);
        const CheckpointFile& file = *share_.checkpoint;
        const std::string shown = printable(file.path());
        const std::int64_t total = representation_total_of(share_.set);
        Failure failure{agreed_status, {}};
        if (file.save_error()) {
            // Not saved: saying so is the one thing left to do for the user.
            failure.message = "interrupted, but the checkpoint " + shown + " could not be written: " +
                              *file.save_error() + "; " + file.held(total, exact_primes(plan_).size());
        } else {
            const std::string of_prime = plan_.line.exact ? " of prime " + std::to_string(prime_index_ + 1) + " of " +
                                                                std::to_string(plan_.primes.size())
                                                          : std::string();
            failure.message = "interrupted; " + std::to_string(representation_total_of(already_) + done_) + " of " +
                              std::to_string(total) + " representations" + of_prime + " saved in " + shown +
                              "; run the same command again to resume";
        }
        if (distribution_.agree(file.save_error() ? 1 : 0) != 0) failure.status = exit_output_failure;
        return failure;
    }

    const RunPlan& plan_;
    const Distribution& distribution_;
    const Share& share_;
    const MemoryNeed& need_;
    RunParams params_;  // params_.prime: the prime being run
    std::size_t prime_index_ = 0;
    ThreadSums rows_;
    std::vector<RepRange> already_, work_;  // finished before this sweep, still to do
    std::vector<std::vector<std::uint32_t>> per_prime_;
    std::int64_t done_ = 0;
    // For the status line: when this process began sweeping, and how many
    // representations it has computed since.
    std::chrono::steady_clock::time_point progress_start_ = std::chrono::steady_clock::now();
    std::int64_t computed_ = 0;
    bool warned_ = false;
};

// ---- The lines, on the first process.

struct Lines {
    std::vector<std::uint32_t> residues;  // a plain run
    std::vector<std::string> integers;    // an exact run
};

Result<Lines> make_lines(const RunPlan& plan, const Distribution& distribution, const Share& share, Sums& sums) {
    Lines lines;
    const std::uint64_t divisor = line_divisor(share.params);
    if (!plan.line.exact) {
        if (distribution.rank == 0) lines.residues = normalized_residues(sums.columns, share.params.prime, divisor);
        return lines;
    }
    // Every prime's sums over the processes, reduced and, for a full run,
    // normalized: the first process's residues for the reconstruction.
    std::vector<std::vector<std::uint32_t>> residues;
    for (std::size_t i = 0; i < plan.primes.size(); ++i) {
        std::vector<std::uint64_t> reduced(sums.per_prime[i].begin(), sums.per_prime[i].end());
        std::vector<std::uint32_t>().swap(sums.per_prime[i]);
        distribution.reduce(reduced);
        if (distribution.rank == 0) residues.push_back(normalized_residues(reduced, plan.primes[i], divisor));
    }
    if (distribution.rank != 0) return lines;
    auto rebuilt = exact::reconstruct_lines(plan.primes, residues, is_full_run(share.params),
                                            representation_total_of(run_set(share.params)));
    if (const auto* line = std::get_if<std::size_t>(&rebuilt)) {
        return Failure{exit_internal_error, "internal error: line " + std::to_string(*line + 1) + " (k=" +
                                                std::to_string(*line) + ") is out of its bound: a residue is wrong " +
                                                "(bad memory or a bug); nothing was written"};
    }
    lines.integers = std::move(std::get<std::vector<std::string>>(rebuilt));
    return lines;
}

// ---- The files, by the first process.

Manifest manifest_of(const RunPlan& plan, const Distribution& distribution, const Share& share, int team,
                     const WrittenResult& written) {
    Manifest manifest;
    manifest.n = share.params.n;
    manifest.prime = share.params.prime;
    manifest.m = share.params.m;
    manifest.ranges = run_set(share.params);
    manifest.normalized = is_full_run(share.params);
    manifest.lines = written.lines;
    manifest.digest = written.digest;
    std::vector<std::string> names;
    for (SeriesEngine engine : plan.engines) {
        if (std::find(names.begin(), names.end(), engine_name(engine)) == names.end()) names.push_back(engine_name(engine));
    }
    for (const auto& name : names) manifest.engine += (manifest.engine.empty() ? "" : "+") + name;
    if (plan.line.exact) {
        manifest.exact = true;
        manifest.primes = plan.primes;
        manifest.prime = 0;
    }
    for (int group : plan.groups) manifest.group = std::max<std::int64_t>(manifest.group, group);
    manifest.threads = team;
    manifest.ranks = distribution.mpi ? distribution.ranks : 0;
    manifest.elapsed_seconds = written.elapsed_seconds;
    manifest.tool_version = NIMPARTS_VERSION;
    manifest.date = utc_now();
    return manifest;
}

Step write_files(const RunPlan& plan, const Distribution& distribution, const Share& share, const Sums& sums,
                 const Lines& lines, ResultWriter& writer) {
    const auto fill = [&lines](ResultLines& out) {
        for (std::size_t k = 0; k < lines.residues.size() && !out.failed(); ++k) {
            out.residue(static_cast<std::int64_t>(k), lines.residues[k]);
        }
        for (std::size_t k = 0; k < lines.integers.size() && !out.failed(); ++k) {
            out.integer(static_cast<std::int64_t>(k), lines.integers[k]);
        }
    };
    return writer.commit(fill, [&](WrittenResult written) {
        written.elapsed_seconds = print_summary(share.params, sums.t0);
        return manifest_text(manifest_of(plan, distribution, share, sums.team, written));
    });
}

}  // namespace

Step run_tool(const RunPlan& plan, const Distribution& distribution) {
    // An exact run sweeps prime after prime, each with the same buffers on every
    // thread: kept in the heap rather than returned to the system, they are not
    // faulted in and cleared again for each prime (measured: a tenth of a prime's
    // time at N = 2^18 on 15 threads). The memory check counts them once anyway.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    omp_set_num_threads(plan.threads);
    const bool lead = distribution.rank == 0;
    ResultWriter writer;
    if (auto failure = agreed(distribution, lead ? prepare_outputs(plan, distribution, writer) : Step{})) return failure;
    auto shared = agreed(distribution, share_and_resume(plan, distribution));
    if (auto* failure = std::get_if<Failure>(&shared)) return *failure;
    const Share& share = std::get<Share>(shared);
    auto memory = agreed(distribution, check_memory(plan, distribution, share));
    if (auto* failure = std::get_if<Failure>(&memory)) return *failure;

    struct Release {  // interrupts caught by the sweep stay so through the writing
        bool active;
        ~Release() {
            if (active) release_interrupts();
        }
    } release{share.checkpoint != nullptr};
    auto swept = PrimeSweeps(plan, distribution, share, std::get<MemoryNeed>(memory)).run();
    if (auto* failure = std::get_if<Failure>(&swept)) return *failure;
    Sums& sums = std::get<Sums>(swept);
    auto made = agreed(distribution, make_lines(plan, distribution, share, sums));
    if (auto* failure = std::get_if<Failure>(&made)) return *failure;
    Step written = agreed(distribution, lead ? write_files(plan, distribution, share, sums, std::get<Lines>(made), writer)
                                             : Step{});
    if (!share.checkpoint) return written;
    if (!written) {
        share.checkpoint->remove();
        return std::nullopt;
    }
    // OUT could not be written: the whole sweep goes into the checkpoint, so that
    // running the same command again only writes; the one line says whether it did.
    if (written->status == exit_output_failure) {
        const auto error = share.checkpoint->save(*sums.complete);
        if (!written->message.empty()) {
            const std::string shown = printable(share.checkpoint->path());
            written->message +=
                error ? "; the checkpoint " + shown + " could not be written either: " + *error + "; " +
                            share.checkpoint->held(representation_total_of(share.set), exact_primes(plan).size())
                      : "; the finished sweep is saved in the checkpoint " + shown + ": run the same command again to "
                        "write it";
        }
    }
    return written;
}

}  // namespace nimparts
