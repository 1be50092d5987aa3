// The sums stage of a run: each prime's sweep in turn, from where the
// checkpoints left off, with the status line, the saves the sweep asks for, each
// finished prime's file, and what an interruption leaves.
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <new>

#include "driver/interrupt.hpp"
#include "io/manifest.hpp"
#include "io/output_file.hpp"
#include "driver/progress.hpp"
#include "io/results.hpp"
#include "driver/run_stages.hpp"
#include "io/text.hpp"
#include "work/rep_ranges.hpp"
#include "engine/sweep/sweep.hpp"

namespace nimparts {

Failure out_of_memory(const RunPlan& plan, const Distribution& distribution, const MemoryNeed& need,
                      const std::optional<MemoryShortfall>& why) {
    if (distribution.node_rank != 0) return silent(exit_out_of_memory);  // its first process says it
    return {exit_out_of_memory, memory_shortfall_message(need.needed, need.node_needed, plan.threads,
                                                         distribution.node_processes, why)};
}

namespace {

// The run's primes swept as one stream (one prime for a plain run), with the
// status line, the checkpoint's saves and each finished prime's file; it owns
// what the stream hands back.
class PrimeSweeps {
public:
    PrimeSweeps(const RunPlan& plan, const Distribution& distribution, const Share& share, const MemoryNeed& need)
        : plan_(plan), distribution_(distribution), share_(share), need_(need) {}

    Result<Sums> run() {
        Sums sums;
        sums.lines = share_.file_lines;
        sums.lines.resize(plan_.jobs.size());
        sums.t0 = omp_get_wtime();
        finished_ = share_.has_file;
        if (const auto& resumed = share_.resumed) {
            absorbed_ = resumed->absorbed;
            for (const PrimeHeld& held : resumed->held) already_[static_cast<std::size_t>(held.prime_index)] = held;
        }
        // The stream: every prime without its file, each from what is left of it.
        std::vector<StreamPrime> stream;
        for (std::size_t k = 0; k < plan_.jobs.size(); ++k) {
            if (finished_[k]) continue;
            RunParams params = share_.params;
            params.prime = plan_.jobs[k].prime;
            StreamPrime prime{params, subtract_ranges(share_.params.set, share_.finished_by_all[k]), plan_.jobs[k].engine,
                              plan_.jobs[k].group, {static_cast<std::int64_t>(k), {}, {}}, plan_.jobs[k].classes};
            if (const auto held = already_.find(k); held != already_.end()) prime.start = held->second;
            stream.push_back(std::move(prime));
        }
        update_finished_before();
        if (stream.empty()) return sums;  // every prime in its file
        ThreadSums rows;
        Step swept;
        try {
            rows.assign(static_cast<std::size_t>(plan_.threads), std::vector<std::uint32_t>(row_length(share_.params), 0u));
        } catch (const std::bad_alloc&) {
            swept = out_of_memory(plan_, distribution_, need_, memory_shortfall(need_.needed, need_.node_needed,
                                                                                static_cast<std::uint64_t>(plan_.threads)));
        }
        if (swept) {
            distribution_.agree(1);  // the first prime's agreement, which the others wait on: stop
        } else {
            swept = sweep(stream, rows, sums);
        }
        if (auto stopped = agreed(distribution_, swept)) return stopped_at(swept, *stopped);
        if (share_.checkpoint) {
            // A prime kept at the stream's very end is not saved yet.
            if (save_now_) save({}, nullptr, false);  // the writing of OUT says if it failed
            sums.checkpoints_kept = distribution_.agree(share_.checkpoint->save_error() ? 1 : 0) == 0;
        }
        return sums;
    }

private:
    // The stream's sweep; 128 + the signal when told to stop.
    Step sweep(const std::vector<StreamPrime>& stream, ThreadSums& rows, Sums& sums) {
        const CommandLine& line = plan_.line;
        const bool show_progress = distribution_.rank == 0 &&
                                   (line.progress == ProgressMode::always ||
                                    (line.progress == ProgressMode::when_terminal && isatty(STDERR_FILENO)));
        std::string label = series_engine(stream.front().engine).name;
        if (line.exact && plan_.classes.tiers.empty()) label += ", " + std::to_string(plan_.jobs.size()) + " primes";
        if (line.exact && !plan_.classes.tiers.empty()) {
            label += ", " + std::to_string(plan_.classes.primes.size()) + " primes over " +
                     std::to_string(plan_.classes.tiers.size()) + " tiers";
        }
        // The whole run's progress: finished primes and resumed work count as
        // done. Processes that claim items: the first one's line estimates the
        // job's progress from its own items, as if every process went as fast.
        // A job over a tier of classes counts the representations it sweeps.
        std::int64_t all = 0, before = 0;
        for (std::size_t k = 0; k < plan_.jobs.size(); ++k) {
            const ClassFilter& classes = plan_.jobs[k].classes;
            all += kept_count(share_.params.set, classes);
            before += kept_count(finished_[k] ? share_.params.set : share_.finished_by_all[k], classes);
        }
        const std::int64_t scale = distribution_.ranks;
        ProgressLine progress(show_progress, all, before, label);
        progress_ = &progress;
        StreamHooks hooks;
        if (progress.enabled()) {
            hooks.on_progress = [&progress, scale](std::int64_t done) { progress.update(done * scale); };
        }
        sums.team = plan_.threads;
        hooks.on_team = [&sums](int ran) { sums.team = ran; };
        hooks.on_prime_done = [this, &sums](PrimeHeld&& done) { return finish_prime(std::move(done), sums); };
        auto last_save = std::chrono::steady_clock::now();
        auto last_item = last_save;  // thread 0's
        if (share_.checkpoint) {
            hooks.round_due = [&] {
                made_progress_ = true;  // thread 0 finished an item
                longest_item_ = std::max(longest_item_, seconds_since(last_item));
                last_item = std::chrono::steady_clock::now();
                return save_now_ || interrupt_signal() != 0 || seconds_since(last_save) >= line.checkpoint_interval ||
                       time_is_up();
            };
            hooks.on_round_end = [&](const std::vector<PrimeHeld>& held) {
                const bool stopping = stopping_now();
                save_now_ = false;
                save(held, &progress);
                round_saved_ = true;
                last_save = std::chrono::steady_clock::now();
                last_item = last_save;
                return stopping;
            };
            catch_interrupts();
            // Even out of time already, the sweep begins: the limit is looked at
            // only after an item, so that every run makes progress and a
            // scheduler that requeues on 75 is not sent round forever by a
            // limit shorter than the start-up (or than its reserve).
        }
        Step step;
        StreamOptions options{line.vector_path};
        if (distribution_.claim) {
            // Every MPI call from the main thread (the stream's thread 0, which
            // also finishes each prime over the processes): it claims for its team.
            options.claim = [this, &stream](std::size_t index) {
                return distribution_.claim(static_cast<int>(stream[index].start.prime_index));
            };
            options.claim_by_first_thread = true;
        }
        prime_start_ = omp_get_wtime();
        try {
            const StreamResult result = run_stream(stream, rows, options, hooks);
            handed_ = result.handed;
            held_ = result.held;
        } catch (const std::bad_alloc&) {
            step = out_of_memory(plan_, distribution_, need_,
                                 memory_shortfall(need_.needed, need_.node_needed, static_cast<std::uint64_t>(plan_.threads)));
            // Mid-sweep the work is not lost where a checkpoint holds it: say so.
            if (share_.checkpoint && share_.checkpoint->saved() && !step->message.empty()) {
                step->message += "; the checkpoint " + printable(share_.checkpoint->path()) + " " +
                                 share_.checkpoint->holds(representation_total_of(share_.params.set),
                                                          plan_.line.exact ? plan_.jobs.size() : 0) +
                                 ": run the same command again, with fewer threads or more memory, to resume";
            }
        }
        progress.erase();
        progress_ = nullptr;
        // Stopped by itself: the next prime's agreement over the processes, which
        // the others wait on, is that it stops.
        if (handed_ < stream.size() && !agreed_stop_) distribution_.agree(1);
        const int signal_number = share_.checkpoint ? interrupt_signal() : 0;
        if (!step && signal_number != 0) step = silent(128 + signal_number);
        if (!step && timed_out_) step = silent(exit_time_limit);
        return step;
    }

    bool stopping_now() {
        if (!share_.checkpoint) return false;
        const bool stopping = interrupt_signal() != 0 || (made_progress_ && time_is_up());
        if (stopping && interrupt_signal() == 0) timed_out_ = true;
        return stopping;
    }

    // Thread 0, once every thread has left the prime `done.prime_index`:
    // the processes agree whether to go on; if so the prime's sums over every
    // process go to the first, which writes them (with --checkpoint) as the
    // prime's own file. If it cannot be, every process keeps the prime,
    // complete, in its checkpoint, and saves at once.
    bool finish_prime(PrimeHeld&& done, Sums& sums) {
        const auto k = static_cast<std::size_t>(done.prime_index);
        round_saved_ = false;
        if (distribution_.agree(stopping_now() ? 1 : 0) != 0) {
            agreed_stop_ = true;
            kept_.push_back(std::move(done));
            return true;
        }
        std::vector<std::uint64_t> columns(done.sums.begin(), done.sums.end());
        distribution_.reduce(columns);
        Step error;
        const bool last = k + 1 == plan_.jobs.size();
        if (distribution_.rank == 0) {
            RunParams params = share_.params;
            params.prime = plan_.jobs[k].prime;
            auto& lines = sums.lines[k];
            // A tier's sums stay undivided: the tiers are rebuilt one by one and added.
            lines = normalized_residues(columns, params.prime, plan_.jobs[k].tier == 0 ? line_divisor(params) : 1);
            if (share_.checkpoint) error = write_prime_file(k, lines, omp_get_num_threads());
            if (error && !sums.prime_file_error) {
                sums.prime_file_error = error;
                // At the end the writing of OUT says what is kept.
                if (!last) {
                    if (progress_) progress_->erase();
                    std::fprintf(stderr, "nimparts: cannot write %s: %s; the run goes on\n",
                                 printable(job_file_path(plan_, k)).c_str(), error->message.c_str());
                }
            }
        }
        prime_start_ = omp_get_wtime();
        finished_[k] = true;
        made_progress_ = true;
        const bool kept = share_.checkpoint && distribution_.agree(error ? 1 : 0) != 0;
        if (kept) kept_.push_back(std::move(done));
        update_finished_before();
        // A kept prime is saved at once, with everything else held.
        if (kept) save_now_ = true;
        return false;
    }

    void update_finished_before() {
        finished_before_ = 0;
        while (finished_before_ < finished_.size() && finished_[finished_before_]) ++finished_before_;
    }

    // FILE.prime-P and its manifest: the prime's lines as nimparts writes them
    // for the run's representations modulo P, the manifest last (a file
    // without its manifest is no finished prime).
    Step write_prime_file(std::size_t k, const std::vector<std::uint32_t>& lines, int team) {
        const std::string text = residue_lines_text(lines);
        const WrittenResult written{digest_of(text), static_cast<std::int64_t>(lines.size()), omp_get_wtime() - prime_start_};
        const Manifest manifest = manifest_of(distribution_, share_, team, {plan_.jobs[k]}, written);
        const std::string path = job_file_path(plan_, k);
        if (auto failure = write_file_safely(path, text)) return failure;
        return write_file_safely(manifest_path_for(path), manifest_text(manifest));
    }

    Checkpoint checkpoint_of(const std::vector<PrimeHeld>& stream_held) const {
        Checkpoint checkpoint = empty_checkpoint(share_.params, job_primes(plan_), job_tiers(plan_), tier_classes(plan_));
        checkpoint.finished_before = static_cast<std::int64_t>(finished_before_);
        checkpoint.absorbed = absorbed_;
        std::map<std::int64_t, PrimeHeld> all;
        for (const PrimeHeld& held : kept_) all[held.prime_index] = held;
        for (const PrimeHeld& held : stream_held) all[held.prime_index] = held;
        // Primes of the stream not yet begun by this process hold what it had
        // of them before.
        for (const auto& [k, held] : already_) {
            if (!finished_[k] && all.find(held.prime_index) == all.end()) all[held.prime_index] = held;
        }
        for (auto& [index, held] : all) checkpoint.held.push_back(std::move(held));
        return checkpoint;
    }

    bool time_is_up() const {
        if (!plan_.line.time_limit) return false;
        return time_limit_due(seconds_since(plan_.started), *plan_.line.time_limit, longest_save_, longest_item_);
    }

    static double seconds_since(std::chrono::steady_clock::time_point then) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - then).count();
    }

    void save(const std::vector<PrimeHeld>& held, ProgressLine* progress, bool warn = true) {
        const auto save_start = std::chrono::steady_clock::now();
        const auto error = share_.checkpoint->save(checkpoint_of(held));
        longest_save_ = std::max(longest_save_, seconds_since(save_start));
        if (error && warn && !warned_ && interrupt_signal() == 0) {
            if (progress) progress->erase();
            std::fprintf(stderr, "nimparts: cannot write checkpoint %s: %s; the run goes on\n",
                         printable(share_.checkpoint->path()).c_str(), error->message.c_str());
            warned_ = true;
        }
    }

    // Stopped anywhere (agreed >= 128, or the time limit): every process saves
    // what it has and says so.
    Failure stopped_at(const Step& mine, const Failure& agreed_failure) {
        const int agreed_status = agreed_failure.status;
        const bool stop = agreed_status >= 128 || agreed_status == exit_time_limit;
        if (!share_.checkpoint || !stop || (mine && mine->status == exit_out_of_memory)) return agreed_failure;
        // Unless the stream's last round saved it all, the save is of all this
        // process holds (the stream ended, or stopped before it began).
        if (!round_saved_) save(held_, nullptr);
        const CheckpointFile& file = *share_.checkpoint;
        const std::string shown = printable(file.path());
        const std::int64_t total = representation_total_of(share_.params.set);
        Failure failure{agreed_status, {}};
        if (file.save_error()) {
            // Not saved: saying so is the one thing left to do for the user.
            failure.message = std::string(agreed_status == exit_time_limit ? "time limit reached" : "interrupted") +
                              ", but the checkpoint " + shown + " could not be written: " +
                              file.save_error()->message + "; " + file.held(total, plan_.line.exact ? plan_.jobs.size() : 0);
        } else {
            failure.message = std::string(agreed_status == exit_time_limit ? "time limit reached; " : "interrupted; ") +
                              saved_progress(checkpoint_of(held_), plan_.line.exact) + " saved in " + shown +
                              "; run the same command again to resume";
        }
        if (distribution_.agree(file.save_error() ? 1 : 0) != 0) failure.status = exit_output_failure;
        return failure;
    }

    const RunPlan& plan_;
    const Distribution& distribution_;
    const Share& share_;
    const MemoryNeed& need_;
    std::vector<bool> finished_;                    // per prime: in its file, or kept complete
    std::size_t finished_before_ = 0;               // the first prime not finished
    std::map<std::size_t, PrimeHeld> already_;      // what this process held of each prime before the run
    std::vector<PrimeHeld> kept_;                   // handed back by the stream, not in a file
    std::vector<PrimeHeld> held_;                   // what the stream held when it stopped
    std::size_t handed_ = 0;                        // primes the stream handed back
    bool agreed_stop_ = false;                      // the processes agreed to stop at a prime's end
    bool save_now_ = false;
    bool round_saved_ = false;  // the last save was the stream's, at a round's end, and nothing changed since
    std::vector<std::pair<std::string, std::string>> absorbed_;  // what this process's files took over (see Checkpoint)
    // --time-limit: the longest save and item (thread 0's) so far, in seconds,
    // and whether the limit stopped the sweep.
    double longest_save_ = 0, longest_item_ = 0;
    // This run has finished an item or a prime: only then may the limit stop it
    // (a prime resumed complete is finished first), so that every run moves on.
    bool made_progress_ = false;
    bool timed_out_ = false;
    double prime_start_ = 0;
    ProgressLine* progress_ = nullptr;
    bool warned_ = false;
};

}  // namespace

Result<Sums> sweep_primes(const RunPlan& plan, const Distribution& distribution, const Share& share,
                          const MemoryNeed& need) {
    return PrimeSweeps(plan, distribution, share, need).run();
}

}  // namespace nimparts
