// One run of the tool, in one process or as one of several MPI processes, as
// stages that take and return values: the outputs checked (the first process),
// this process's share and what its checkpoint holds, the memory it needs, each
// prime's sums, the lines, and the files. Every stage is collective: the
// processes agree on the worst status after each, and only the process that
// found a fault says what it is.
#include "driver/run.hpp"

#include "driver/checkpoint_set.hpp"
#include "driver/run_stages.hpp"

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
#include "driver/process_cleanup.hpp"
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

// The checkpoints of an earlier run over the whole set, gathered: this process
// resumes from its part of them. When the files are not simply every process's
// own, each saves its part at once, and only then are the files they took over
// removed (one still there after a crash is known as taken over, see
// checkpoint_set.hpp). A claiming job starting afresh saves at once too, so that
// a missing file always means a lost one.
Result<Share> gather_into(const RunPlan& plan, const Distribution& distribution, const std::string& path, Share share) {
    share.checkpoint = std::make_unique<CheckpointFile>(path);
    if (auto failure = agreed(distribution, share.checkpoint->lock())) return *failure;
    auto gathered = gather_checkpoints(plan.line.checkpoint, path, share.params, share.set, exact_primes(plan),
                                       distribution);
    if (auto* failure = std::get_if<Failure>(&gathered)) return std::move(*failure);
    GatheredCheckpoints& found = std::get<GatheredCheckpoints>(gathered);
    share.resumed = std::move(found.mine);
    share.done_by_all = std::move(found.done_by_all);
    if (share.resumed) share.checkpoint->resumed_from(*share.resumed);
    const bool fresh_job = !share.resumed && distribution.ranks > 1;
    if (found.taken_over || fresh_job || found.finished_handed_over) {
        Checkpoint first;
        if (share.resumed) {
            first = *share.resumed;
        } else {
            first = snapshot(share.params, share.set, ThreadSums{std::vector<std::uint32_t>(row_length(share.params), 0u)}, {});
            if (plan.line.exact) first.primes = plan.primes;
        }
        // The first process's file holds the finished primes for all: until it is
        // saved, the others' files must still hold their parts.
        auto save = [&]() -> Step {
            const auto error = share.checkpoint->save(first);
            return error ? Step{cannot_write(path, *error)} : Step{};
        };
        if (found.finished_handed_over) {
            if (auto failure = agreed(distribution, distribution.rank == 0 ? save() : Step{})) return *failure;
        }
        const bool saved_already = found.finished_handed_over && distribution.rank == 0;
        if (auto failure = agreed(distribution, saved_already ? Step{} : save())) return *failure;
        if (distribution.rank == 0) {
            for (const std::string& leftover : found.leftovers) unlink(leftover.c_str());
        }
    }
    return share;
}

Result<Share> share_and_resume(const RunPlan& plan, const Distribution& distribution) {
    // Shares keep the groups of eight whole; the layout depends on the run, never
    // on --group, so that checkpoints do not either.
    auto share_of = [&distribution](const RunParams& of, int layout) {
        return distribution.ranks > 1 ? share_of_set(of, run_set(of), layout, distribution.rank, distribution.ranks)
                                      : run_set(of);
    };
    // Processes that claim items as they go all run the whole set, each summing
    // what it claimed; otherwise each sweeps its fixed share.
    const bool claiming = static_cast<bool>(distribution.claim);
    Share share{plan.params, claiming ? run_set(plan.params) : share_of(plan.params, 8), nullptr, std::nullopt,
                claiming, {}};
    if (plan.line.checkpoint.empty()) return share;
    const std::string path = checkpoint_path_for(plan.line.checkpoint, distribution.rank, distribution.ranks);
    const std::vector<std::uint32_t> primes = exact_primes(plan);

    // Checkpoints of earlier releases hold the run in fixed shares, of groups of
    // eight or of pairs (those also for shards): where every process's checkpoint
    // that exists belongs to one of those layouts and not to this one, the run
    // resumes in it, shares fixed (a shard's file then combines with that
    // release's shards).
    struct Layout {
        RunParams params;
        std::vector<RepRange> set;
    };
    std::vector<Layout> layouts = {{share.params, share.set}};
    if (claiming) layouts.push_back({plan.params, share_of(plan.params, 8)});
    layouts.push_back({pair_layout_params(plan), share_of(pair_layout_params(plan), 2)});
    const auto found = peek_checkpoint(path);
    int vote = 0;  // no checkpoint; else 1 + the layout it belongs to (1: this run's, or none)
    if (found) {
        vote = 1;
        for (std::size_t i = 1; i < layouts.size() && vote == 1; ++i) {
            if (layouts[i].set != share.set && checkpoint_mismatch(*found, layouts[0].params, layouts[0].set, primes) &&
                !checkpoint_mismatch(*found, layouts[i].params, layouts[i].set, primes)) {
                vote = static_cast<int>(i) + 1;
            }
        }
    }
    const int chosen = distribution.agree(vote);
    const bool same = distribution.agree(vote != 0 && vote != chosen ? 1 : 0) == 0;
    if (chosen > 1 && same) {
        share.params = layouts[static_cast<std::size_t>(chosen - 1)].params;
        share.set = layouts[static_cast<std::size_t>(chosen - 1)].set;
        share.claiming = false;
    }
    // Every process over the whole set (claiming, or one process): every earlier
    // checkpoint is gathered, whatever number of processes made it.
    if (share.claiming || distribution.ranks == 1) return gather_into(plan, distribution, path, std::move(share));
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
        if (i >= sums.reduced_primes) distribution.reduce(reduced);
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
    const auto fill = [&lines](ResultLines& out) -> Step {
        for (std::size_t k = 0; k < lines.residues.size() && !out.failed(); ++k) {
            out.residue(static_cast<std::int64_t>(k), lines.residues[k]);
        }
        for (std::size_t k = 0; k < lines.integers.size() && !out.failed(); ++k) {
            out.integer(static_cast<std::int64_t>(k), lines.integers[k]);
        }
        return std::nullopt;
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
    const bool lead = distribution.rank == 0;
    ResultWriter writer;
    if (auto failure = agreed(distribution, lead ? prepare_outputs(plan, distribution, writer) : Step{})) return failure;
    auto shared = agreed(distribution, share_and_resume(plan, distribution));
    if (auto* failure = std::get_if<Failure>(&shared)) return *failure;
    const Share& share = std::get<Share>(shared);
    auto memory = agreed(distribution, check_memory(plan, distribution, share));
    if (auto* failure = std::get_if<Failure>(&memory)) return *failure;

    // Interrupts caught by the sweep stay so through the writing (and once OUT
    // is committed, ignored to the end: the release leaves ignored signals be).
    struct Release {
        bool active;
        ~Release() {
            if (active) release_interrupts();
        }
    } release{share.checkpoint != nullptr};
    auto swept = sweep_primes(plan, distribution, share, std::get<MemoryNeed>(memory));
    if (auto* failure = std::get_if<Failure>(&swept)) return *failure;
    Sums& sums = std::get<Sums>(swept);
    // The other processes have nothing left to lose: a stop only has the first
    // process (which writes OUT) act on it, so that none dies while it commits.
    if (!lead && !release.active) {
        catch_interrupts();
        release.active = true;
    }
    auto made = agreed(distribution, make_lines(plan, distribution, share, sums));
    if (auto* failure = std::get_if<Failure>(&made)) return *failure;
    Step written = agreed(distribution, lead ? write_files(plan, distribution, share, sums, std::get<Lines>(made), writer)
                                             : Step{});
    if (!written) ignore_stops();  // the first process did as it committed OUT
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
