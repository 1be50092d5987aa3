// The sums stage of a run: each prime's sweep in turn over this process's
// share, from where its checkpoint left off, with the status line, the saves
// the sweep asks for, and what an interruption leaves.
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <new>

#include "driver/interrupt.hpp"
#include "driver/progress.hpp"
#include "driver/results.hpp"
#include "driver/run_stages.hpp"
#include "driver/text.hpp"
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
            // Processes that claim items share each prime: each saves its final
            // state of a prime before any of them moves on, so that a checkpoint
            // one prime behind the others' always holds a finished prime. If one
            // cannot, no process saves again (a later save would outrun it).
            if (share_.checkpoint && share_.claiming && plan_.line.exact) {
                if (!swept) save(rows_, finished_, nullptr);
                if (distribution_.agree(share_.checkpoint->save_error() ? 1 : 0) != 0) saves_off_ = true;
            }
            if (auto stopped = agreed(distribution_, swept)) return stopped_at(swept, *stopped);
            if (plan_.line.exact) {
                per_prime_.push_back(normalized_residues(column_sums(rows_), params_.prime, 1));
                if (hands_over()) hand_over_finished_prime();
            } else {
                sums.columns = column_sums(rows_);
                distribution_.reduce(sums.columns);
            }
            if (prime_index_ + 1 == plan_.primes.size()) break;
            next_prime();
        }
        if (share_.checkpoint) sums.complete = checkpoint_of(rows_, finished_);
        sums.per_prime = std::move(per_prime_);
        sums.reduced_primes = hands_over() ? sums.per_prime.size() : 0;
        return sums;
    }

private:
    // An exact run over processes that claim items: each finished prime's sums
    // are added up on the first process as soon as the prime is over (the
    // others keep none), so that only its checkpoint holds the finished primes.
    bool hands_over() const { return plan_.line.exact && share_.claiming && distribution_.ranks > 1; }

    // Every process has saved its final state of the prime: the first takes the
    // sums, and records which of those saves its own file now covers.
    void hand_over_finished_prime() {
        std::vector<std::uint32_t>& mine = per_prime_.back();
        std::vector<std::uint64_t> wide(mine.begin(), mine.end());
        distribution_.reduce(wide);
        if (distribution_.rank == 0) {
            for (std::size_t k = 0; k < wide.size(); ++k) mine[k] = static_cast<std::uint32_t>(wide[k] % params_.prime);
        } else {
            std::vector<std::uint32_t>().swap(mine);
        }
        if (!share_.checkpoint) return;
        const std::vector<std::string> digests = distribution_.gather_text(share_.checkpoint->digest());
        covers_.clear();
        for (int k = 1; k < static_cast<int>(digests.size()); ++k) {
            if (digests[static_cast<std::size_t>(k)].empty()) continue;
            const std::string name = checkpoint_path_for(plan_.line.checkpoint, k, distribution_.ranks);
            covers_.emplace_back(std::filesystem::path(name).filename().string(), digests[static_cast<std::size_t>(k)]);
        }
    }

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
            covers_ = resumed->covers;
            prime_index_ = static_cast<std::size_t>(resumed->prime_index);
        }
        params_.prime = plan_.primes[prime_index_];
        // Claiming, what any process finished is done: the rest is claimed anew.
        work_ = subtract_ranges(share_.set, share_.claiming ? share_.done_by_all : already_);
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
        finished_.clear();
        ended_ = false;
        done_ = 0;
        if (!share_.checkpoint) return;
        if (hands_over()) {
            // The first process's file now holds the finished prime for all; the
            // others' files keep their parts until it is saved.
            if (distribution_.rank == 0) save(rows_, {}, nullptr);
            if (distribution_.agree(saves_off_ || share_.checkpoint->save_error() ? 1 : 0) != 0) saves_off_ = true;
            if (distribution_.rank == 0) return;
        }
        save(rows_, {}, nullptr);
    }

    Checkpoint checkpoint_of(const ThreadSums& rows, const std::vector<RepRange>& finished) const {
        Checkpoint checkpoint = snapshot(params_, share_.set, rows, merge_ranges(already_, finished));
        if (plan_.line.exact) {
            checkpoint.primes = plan_.primes;
            checkpoint.prime_index = static_cast<std::int64_t>(prime_index_);
            checkpoint.finished.assign(per_prime_.begin(), per_prime_.begin() + static_cast<std::ptrdiff_t>(prime_index_));
            if (distribution_.rank == 0) checkpoint.covers = covers_;
        }
        return checkpoint;
    }

    void save(const ThreadSums& rows, const std::vector<RepRange>& finished, ProgressLine* progress) {
        if (saves_off_) return;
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
        const std::int64_t resumed = representation_total_of(share_.claiming ? work_ : std::vector<RepRange>{});
        const std::int64_t before = share_.claiming ? per_prime - resumed : representation_total_of(already_);
        const std::int64_t scale = share_.claiming ? distribution_.ranks : 1;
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
            SweepOptions options{line.vector_path, engine, plan_.groups[prime_index_]};
            if (share_.claiming) {
                const int slot = static_cast<int>(prime_index_);
                options.claim = [this, slot] { return distribution_.claim(slot); };
            }
            done_ = run_sweep_over(params_, work_, rows_, options, hooks);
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
        // The sweep is over, but stopping: the save is of all this process finished.
        if (ended_) save(rows_, finished_, nullptr);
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
    std::vector<std::vector<std::uint32_t>> per_prime_;  // hands_over: the first process's alone
    std::vector<std::pair<std::string, std::string>> covers_;  // the first process's (see Checkpoint)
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
