// The sums stage of a run: each prime's sweep in turn, from where the
// checkpoints left off, with the status line, the saves the sweep asks for, each
// finished prime's file, and what an interruption leaves.
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <new>

#include "driver/interrupt.hpp"
#include "io/manifest.hpp"
#include "io/output_file.hpp"
#include "driver/progress.hpp"
#include "io/results.hpp"
#include "driver/run_stages.hpp"
#include "io/text.hpp"
#include "engine/rep_ranges.hpp"
#include "engine/sweep.hpp"

namespace nimparts {

Failure out_of_memory(const RunPlan& plan, const Distribution& distribution, const MemoryNeed& need,
                      const std::optional<MemoryShortfall>& why) {
    if (distribution.node_rank != 0) return silent(exit_out_of_memory);  // its first process says it
    return {exit_out_of_memory, memory_shortfall_message(need.needed, need.node_needed, plan.threads,
                                                         distribution.node_processes, why)};
}

namespace {

// The sweeps of the run's primes in turn (one for a plain run), with the status
// line, the checkpoint's saves and each finished prime's file; it owns what
// changes between them.
class PrimeSweeps {
public:
    PrimeSweeps(const RunPlan& plan, const Distribution& distribution, const Share& share, const MemoryNeed& need)
        : plan_(plan), distribution_(distribution), share_(share), need_(need), params_(share.params) {}

    Result<Sums> run() {
        Sums sums;
        sums.lines = share_.finished;
        sums.lines.resize(plan_.primes.size());
        sums.t0 = omp_get_wtime();
        prime_index_ = share_.prime_index;
        if (prime_index_ >= plan_.primes.size()) return sums;  // every prime in its file
        if (auto failure = allocate()) return *failure;
        for (;;) {
            const Step swept = sweep_one(sums);
            if (auto stopped = agreed(distribution_, swept)) return stopped_at(swept, *stopped);
            finish_prime(sums);
            if (prime_index_ + 1 == plan_.primes.size()) break;
            next_prime();
        }
        return sums;
    }

private:
    // The prime's sums over every process, on the first as the prime's lines;
    // with --checkpoint written as the prime's own file before any process
    // moves on, so that the checkpoints may then leave the prime behind. If it
    // cannot be, the prime stays in the checkpoints: every process saves all it
    // finished of it, and saves no more (a later save would leave it unheld).
    void finish_prime(Sums& sums) {
        std::vector<std::uint64_t> columns = column_sums(rows_);
        distribution_.reduce(columns);
        const bool last = prime_index_ + 1 == plan_.primes.size();
        std::optional<std::string> error;
        if (distribution_.rank == 0) {
            auto& lines = sums.lines[prime_index_];
            lines = normalized_residues(columns, params_.prime, line_divisor(params_));
            if (share_.checkpoint && !saves_off_) error = write_prime_file(lines, sums.team);
            if (error && !sums.prime_file_error) {
                sums.prime_file_error = error;
                sums.prime_file_failed_at = prime_index_;
                // At the end the writing of OUT says what is kept.
                if (!last) {
                    std::fprintf(stderr, "nimparts: cannot write %s: %s; the run goes on\n",
                                 printable(prime_file_path(plan_.line.checkpoint, params_.prime)).c_str(),
                                 error->c_str());
                }
            }
        }
        if (!share_.checkpoint || distribution_.agree(error ? 1 : 0) == 0) return;
        if (!saves_off_) save(rows_, finished_, nullptr, !last);
        sums.checkpoints_kept = distribution_.agree(share_.checkpoint->save_error() ? 1 : 0) == 0;
        saves_off_ = true;
    }

    // FILE.prime-P and its manifest: the prime's lines as nimparts writes them
    // for the run's representations modulo P, the manifest last (a file
    // without its manifest is no finished prime).
    std::optional<std::string> write_prime_file(const std::vector<std::uint32_t>& lines, int team) {
        const std::string text = residue_lines_text(lines);
        const WrittenResult written{digest_of(text), static_cast<std::int64_t>(lines.size()),
                                    omp_get_wtime() - prime_start_};
        const Manifest manifest = manifest_of(distribution_, share_, team, {plan_.jobs[prime_index_]}, written);
        const std::string path = prime_file_path(plan_.line.checkpoint, params_.prime);
        if (auto error = write_file_safely(path, text)) return error;
        return write_file_safely(manifest_path_for(path), manifest_text(manifest));
    }

    Step allocate() {
        try {
            rows_.assign(static_cast<std::size_t>(plan_.threads), std::vector<std::uint32_t>(row_length(params_), 0u));
        } catch (const std::bad_alloc&) {
            return out_of_memory(plan_, distribution_, need_, memory_shortfall(need_.needed, need_.node_needed,
                                                                               static_cast<std::uint64_t>(plan_.threads)));
        }
        // Row 0 starts from what the checkpoints hold for this process; the rows
        // then always sum to everything it finished.
        if (const auto& resumed = share_.resumed) {
            rows_[0] = resumed->sums;
            already_ = resumed->done;
            absorbed_ = resumed->absorbed;
        }
        params_.prime = plan_.primes[prime_index_];
        done_by_all_ = share_.done_by_all;
        // Every process sweeps what is left, claiming items from the counter all share.
        work_ = subtract_ranges(share_.set, done_by_all_);
        return std::nullopt;
    }

    // The next prime: rows from zero, all of the set to do; a checkpoint records
    // at once that the previous prime is finished (its file holds it).
    void next_prime() {
        ++prime_index_;
        params_.prime = plan_.primes[prime_index_];
        for (auto& row : rows_) std::fill(row.begin(), row.end(), 0u);
        already_.clear();
        absorbed_.clear();
        done_by_all_.clear();
        work_ = share_.set;
        finished_.clear();
        ended_ = false;
        done_ = 0;
        if (share_.checkpoint) save(rows_, {}, nullptr);
    }

    Checkpoint checkpoint_of(const ThreadSums& rows, const std::vector<RepRange>& finished) const {
        Checkpoint checkpoint =
            snapshot(params_, share_.set, plan_.primes, prime_index_, rows, merge_ranges(already_, finished));
        checkpoint.absorbed = absorbed_;
        return checkpoint;
    }

    // --time-limit: the time has come to stop, early enough that the items in
    // flight and the save after them still fit (twice the longest of each seen so
    // far, at least a second).
    bool time_is_up() const {
        if (!plan_.line.time_limit) return false;
        const double elapsed = seconds_since(plan_.started);
        const double reserve = std::max({1.0, 2 * longest_save_, 2 * longest_item_});
        return elapsed + reserve >= *plan_.line.time_limit;
    }

    static double seconds_since(std::chrono::steady_clock::time_point then) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - then).count();
    }

    void save(const ThreadSums& rows, const std::vector<RepRange>& finished, ProgressLine* progress, bool warn = true) {
        if (saves_off_) return;
        const auto save_start = std::chrono::steady_clock::now();
        const auto error = share_.checkpoint->save(checkpoint_of(rows, finished));
        longest_save_ = std::max(longest_save_, seconds_since(save_start));
        if (error && warn && !warned_ && interrupt_signal() == 0) {
            if (progress) progress->erase();
            std::fprintf(stderr, "nimparts: cannot write checkpoint %s: %s; the run goes on\n",
                         printable(share_.checkpoint->path()).c_str(), error->c_str());
            warned_ = true;
        }
    }

    // One prime's sweep; 128 + the signal when told to stop.
    Step sweep_one(Sums& sums) {
        const CommandLine& line = plan_.line;
        const SeriesEngine engine = plan_.jobs[prime_index_].engine;
        const bool show_progress = distribution_.rank == 0 &&
                                   (line.progress == ProgressMode::always ||
                                    (line.progress == ProgressMode::when_terminal && isatty(STDERR_FILENO)));
        std::string label = series_engine(engine).name;
        if (line.exact) {
            label += ", prime " + std::to_string(prime_index_ + 1) + " of " + std::to_string(plan_.primes.size()) +
                     " (" + std::to_string(params_.prime) + ")";
        }
        // The whole run's progress: an exact run's earlier primes count as done,
        // and the time left covers the primes still to come.
        const std::int64_t per_prime = representation_total_of(share_.set);
        const std::int64_t primes = line.exact ? static_cast<std::int64_t>(plan_.primes.size()) : 1;
        // Processes that claim items: the first one's line estimates the job's
        // progress from its own items, as if every process went as fast.
        const std::int64_t before = representation_total_of(done_by_all_);
        const std::int64_t scale = distribution_.ranks;
        prime_start_ = omp_get_wtime();
        ProgressLine progress(show_progress, per_prime * primes, static_cast<std::int64_t>(prime_index_) * per_prime + before,
                              label, progress_start_, computed_ * scale);
        SweepHooks hooks;
        if (progress.enabled()) {
            hooks.on_progress = [&progress, scale](std::int64_t done) { progress.update(done * scale); };
        }
        sums.team = plan_.threads;
        hooks.on_team = [&sums](int ran) { sums.team = ran; };
        hooks.on_end = [this](const std::vector<RepRange>& finished) {
            finished_ = finished;
            ended_ = true;
        };
        auto last_save = std::chrono::steady_clock::now();
        auto last_item = last_save;  // thread 0's
        if (share_.checkpoint) {
            hooks.round_due = [&] {
                longest_item_ = std::max(longest_item_, seconds_since(last_item));
                last_item = std::chrono::steady_clock::now();
                return interrupt_signal() != 0 || seconds_since(last_save) >= line.checkpoint_interval || time_is_up();
            };
            hooks.on_round_end = [&](const ThreadSums& rows, const std::vector<RepRange>& finished) {
                const bool stopping = interrupt_signal() != 0 || time_is_up();
                if (stopping && interrupt_signal() == 0) timed_out_ = true;
                save(rows, finished, &progress);
                last_save = std::chrono::steady_clock::now();
                last_item = last_save;
                return stopping;
            };
            catch_interrupts();
            // Out of time before the prime begins: nothing is started.
            if (time_is_up()) {
                timed_out_ = true;
                progress.erase();
                return silent(exit_time_limit);
            }
        }
        Step step;
        try {
            SweepOptions options{line.vector_path, engine, plan_.jobs[prime_index_].group};
            if (distribution_.claim) {
                const int slot = static_cast<int>(prime_index_);
                options.claim = [this, slot] { return distribution_.claim(slot); };
                options.claim_by_first_thread = distribution_.claim_from_main_thread;
            }
            // The next prime's tables are made while this one sweeps, on a thread
            // of their own, rather than after it while every sweep thread waits.
            std::future<SeriesRun> ahead;
            int ahead_group = 0;
            if (prime_index_ + 1 < plan_.jobs.size()) {
                const PrimeJob& job = plan_.jobs[prime_index_ + 1];
                RunParams next = params_;
                next.prime = job.prime;
                ahead_group = largest_item(next, share_.set, SweepOptions{line.vector_path, job.engine, job.group});
                if (ahead_group > 0) {
                    ahead = std::async(std::launch::async, [next, path = line.vector_path, engine = job.engine, ahead_group] {
                        omp_set_num_threads(1);  // beside the sweep's threads, not a team of its own
                        return series_engine(engine).prepare(next, path, ahead_group);
                    });
                }
            }
            options.prepared = std::move(prepared_);
            options.prepared_group = prepared_group_;
            done_ = run_sweep_over(params_, work_, rows_, options, hooks);
            computed_ += done_;
            prepared_ = ahead.valid() ? ahead.get() : SeriesRun{};
            prepared_group_ = ahead_group;
        } catch (const std::bad_alloc&) {
            step = out_of_memory(plan_, distribution_, need_,
                                 memory_shortfall(need_.needed, need_.node_needed, static_cast<std::uint64_t>(plan_.threads)));
        }
        progress.erase();
        const int signal_number = share_.checkpoint ? interrupt_signal() : 0;
        if (!step && signal_number != 0) step = silent(128 + signal_number);
        if (!step && timed_out_) step = silent(exit_time_limit);
        return step;
    }

    // Stopped anywhere (agreed >= 128, or the time limit): every process saves
    // what it has and says so.
    Failure stopped_at(const Step& mine, const Failure& agreed_failure) {
        const int agreed_status = agreed_failure.status;
        const bool stop = agreed_status >= 128 || agreed_status == exit_time_limit;
        if (!share_.checkpoint || !stop || (mine && mine->status == exit_out_of_memory)) return agreed_failure;
        // The sweep is over, but stopping: the save is of all this process finished.
        if (ended_) save(rows_, finished_, nullptr);
        const CheckpointFile& file = *share_.checkpoint;
        const std::string shown = printable(file.path());
        const std::int64_t total = representation_total_of(share_.set);
        Failure failure{agreed_status, {}};
        if (file.save_error()) {
            // Not saved: saying so is the one thing left to do for the user.
            failure.message = std::string(agreed_status == exit_time_limit ? "time limit reached" : "interrupted") +
                              ", but the checkpoint " + shown + " could not be written: " +
                              *file.save_error() + "; " + file.held(total, plan_.line.exact ? plan_.primes.size() : 0);
        } else {
            const std::string of_prime = plan_.line.exact ? " of prime " + std::to_string(prime_index_ + 1) + " of " +
                                                                std::to_string(plan_.primes.size())
                                                          : std::string();
            failure.message = std::string(agreed_status == exit_time_limit ? "time limit reached; " : "interrupted; ") +
                              std::to_string(representation_total_of(already_) + done_) + " of " +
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
    std::vector<RepRange> already_, work_;  // finished before this sweep (by this process), still to do
    std::vector<RepRange> done_by_all_;     // finished before this sweep by any process
    std::vector<std::pair<std::string, std::string>> absorbed_;  // what this process's files took over (see Checkpoint)
    // --time-limit: the longest save and item (thread 0's) so far, in seconds,
    // and whether the limit stopped the sweep.
    double longest_save_ = 0, longest_item_ = 0;
    bool timed_out_ = false;
    // The next prime's engine run, made while this one swept.
    SeriesRun prepared_;
    int prepared_group_ = 0;
    double prime_start_ = 0;
    std::int64_t done_ = 0;
    std::vector<RepRange> finished_;  // this sweep's, by this process, once it is over
    bool ended_ = false;              // the sweep is over (finished_ is set)
    bool saves_off_ = false;
    // For the status line: when this process began sweeping, and how many
    // representations it has computed since.
    std::chrono::steady_clock::time_point progress_start_ = std::chrono::steady_clock::now();
    std::int64_t computed_ = 0;
    bool warned_ = false;
};

}  // namespace

Result<Sums> sweep_primes(const RunPlan& plan, const Distribution& distribution, const Share& share,
                          const MemoryNeed& need) {
    return PrimeSweeps(plan, distribution, share, need).run();
}

}  // namespace nimparts
