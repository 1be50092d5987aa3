// One run of the tool, in one process or as one of several MPI processes, as
// stages that take and return values: the outputs checked (the first process),
// this process's share and what its checkpoint holds, the memory it needs, each
// prime's sums, the lines, and the files. Every stage is collective: the
// processes agree on the worst status after each, and only the process that
// found a fault says what it is.
#include "driver/run.hpp"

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

#include "state/checkpoint.hpp"
#include "driver/interrupt.hpp"
#include "driver/memory.hpp"
#include "io/process_cleanup.hpp"
#include "driver/progress.hpp"
#include "io/result_writer.hpp"
#include "io/results.hpp"
#include "io/text.hpp"
#include "engine/arith/modular.hpp"
#include "work/rep_ranges.hpp"
#include "engine/sweep/sweep.hpp"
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
            if (distribution.ranks > 1) {  // held by the first process too
                const std::string& path = line.checkpoint;
                files.push_back({"the checkpoint's lock file " + printable(lock_path_for(path)), lock_path_for(path)});
            }
            for (std::size_t k = 0; k < plan.jobs.size(); ++k) {
                const std::string path = job_file_path(plan, k);
                files.push_back({"the finished prime's file " + printable(path), path});
                files.push_back({"its manifest " + printable(manifest_path_for(path)), manifest_path_for(path)});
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

// ---- The memory every process on this machine needs together.

Result<MemoryNeed> check_memory(const RunPlan& plan, const Distribution& distribution, const Share& share) {
    MemoryNeed need;
    const auto threads = static_cast<std::uint64_t>(plan.threads);
    need.needed = stream_memory_bytes(share.params, plan.jobs, threads);
    // An exact run keeps every prime's lines for the reconstruction.
    if (plan.line.exact) need.needed += plan.jobs.size() * row_length(share.params) * sizeof(std::uint32_t);
    need.node_needed = distribution.node_sum(need.needed);
    if (const auto shortfall = memory_shortfall(need.needed, need.node_needed, threads)) {
        return out_of_memory(plan, distribution, need, shortfall);
    }
    return need;
}

}  // namespace

// ---- The files, by the first process.

Manifest manifest_of(const Distribution& distribution, const Share& share, int team, const std::vector<PrimeJob>& jobs,
                     const WrittenResult& written) {
    Manifest manifest;
    manifest.n = share.params.n;
    manifest.prime = jobs.front().prime;
    manifest.m = share.params.m;
    manifest.ranges = share.params.set;
    // One tier's file (a job's, or a plain run's of --tier) holds undivided sums.
    const bool one_tier = jobs.size() == 1 && jobs.front().tier > 0;
    manifest.normalized = is_full_run(share.params) && !one_tier;
    if (one_tier) {
        manifest.tier = jobs.front().tier;
        manifest.classes = jobs.front().class_list;
    }
    manifest.lines = written.lines;
    manifest.digest = written.digest;
    std::vector<std::string> names;
    for (const PrimeJob& job : jobs) {
        if (std::find(names.begin(), names.end(), engine_name(job.engine)) == names.end()) names.push_back(engine_name(job.engine));
    }
    for (const auto& name : names) manifest.engine += (manifest.engine.empty() ? "" : "+") + name;
    // The largest items that ran, which the set may cut below what the run
    // allows: a range may cut every group, and a thin shard's layout keeps
    // only groups of eight or four whole.
    for (const PrimeJob& job : jobs) {
        std::int64_t largest = job.group;
        for (const WorkItems::Level& level : split_into_items(share.params, share.params.set, job.group).levels) {
            if (!level.starts.empty()) {
                largest = level.size;
                break;
            }
        }
        manifest.group = std::max(manifest.group, largest);
    }
    manifest.threads = team;
    manifest.ranks = distribution.mpi ? distribution.ranks : 0;
    manifest.elapsed_seconds = written.elapsed_seconds;
    manifest.tool_version = NIMPARTS_VERSION;
    manifest.date = utc_now();
    return manifest;
}

namespace {

// The representations as the summary line shows them: a shard's set, or the
// range as clamped, even an empty or inverted one.
std::string representations_asked(const RunPlan& plan) {
    if (plan.params.shard) return ranges_text(plan.params.set);
    const auto [rstart, rend] = clamped_range(plan.line, representation_count(plan.params));
    return ranges_text({RepRange{rstart, rend}});
}

// The lines as they are written: a plain run's residues, or an exact run's
// integers rebuilt from every prime's lines one at a time (a table at N = 2^22 is
// gigabytes, never held whole); a line out of its bound leaves OUT untouched.
Step write_files(const RunPlan& plan, const Distribution& distribution, const Share& share, const Sums& sums,
                 ResultWriter& writer) {
    const auto fill = [&](ResultLines& out) -> Step {
        if (!plan.line.exact) {
            const std::vector<std::uint32_t>& residues = sums.lines.front();
            for (std::size_t k = 0; k < residues.size() && !out.failed(); ++k) {
                out.residue(static_cast<std::int64_t>(k), residues[k]);
            }
            return std::nullopt;
        }
        std::vector<const std::uint32_t*> columns;
        for (const auto& lines : sums.lines) columns.push_back(lines.data());
        const auto emit = [&out](std::size_t k, const std::string& value) {
            out.integer(static_cast<std::int64_t>(k), value);
            return !out.failed();
        };
        std::optional<std::size_t> bad;
        int failed_tier = -1;
        if (!plan.classes.tiers.empty()) {
            std::vector<exact::TierColumns> tiers(plan.classes.tiers.size());
            for (std::size_t t = 0; t < tiers.size(); ++t) {
                tiers[t].sum_bits = plan.classes.tiers[t].sum_bits;
                tiers[t].representations = plan.classes.tiers[t].representations;
            }
            for (std::size_t k = 0; k < plan.jobs.size(); ++k) {
                auto& tier = tiers[static_cast<std::size_t>(plan.jobs[k].tier) - 1];
                tier.primes.push_back(plan.jobs[k].prime);
                tier.columns.push_back(columns[k]);
            }
            bad = exact::reconstruct_tiers(tiers, row_length(share.params), static_cast<std::int64_t>(line_divisor(share.params)),
                                           representation_total_of(share.params.set), emit, &failed_tier);
        } else {
            bad = exact::reconstruct_each(job_primes(plan), columns, row_length(share.params), is_full_run(share.params),
                                                 representation_total_of(share.params.set), emit);
        }
        if (bad) {
            // The tier whose rebuilt sum left its bound, where one did: its
            // residues (its primes' files, with --checkpoint) hold the fault.
            const std::string where =
                failed_tier < 0 ? std::string()
                                : " in tier " + std::to_string(failed_tier + 1) +
                                      (plan.line.checkpoint.empty()
                                           ? std::string()
                                           : " (its finished primes' files are " + printable(plan.line.checkpoint) +
                                                 ".prime-*.tier-" + std::to_string(failed_tier + 1) + ")");
            return Failure{exit_internal_error, "internal error: line " + std::to_string(*bad + 1) + " (k=" +
                                                    std::to_string(*bad) + ") is out of its bound" + where +
                                                    ": a residue is wrong (bad memory, a bug or a damaged file); "
                                                    "nothing was written"};
        }
        return std::nullopt;
    };
    // The summary line only once OUT and OUT.json are in place: on a full disk
    // the one line is the failure, not a summary of a run that wrote nothing.
    double elapsed = 0;
    const Step committed = writer.commit(fill, [&](WrittenResult written) {
        elapsed = omp_get_wtime() - sums.t0;
        written.elapsed_seconds = elapsed;
        Manifest manifest = manifest_of(distribution, share, sums.team, plan.jobs, written);
        if (plan.line.exact) {
            manifest.exact = true;
            manifest.primes = plan.classes.tiers.empty() ? job_primes(plan) : plan.classes.primes;
            manifest.prime = 0;
        }
        return manifest_text(manifest);
    });
    if (!committed) print_summary(share.params, representations_asked(plan), elapsed);
    return committed;
}

// An exact run sweeps prime after prime (as one stream), each with the same
// buffers on every thread: kept in the heap rather than returned to the
// system, they are not faulted in and cleared again for each prime (measured: a
// tenth of a prime's time at N = 2^18 on 15 threads). The memory check counts
// them once anyway.
void keep_buffers_in_the_heap() {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
}

// Interrupts caught by the sweep stay so through the writing (and once OUT is
// committed, ignored to the end: the release leaves ignored signals be).
struct InterruptsCaught {
    bool active;
    ~InterruptsCaught() {
        if (active) release_interrupts();
    }
};

// The run succeeded: the checkpoint goes, and with the first process's, the
// finished primes' files.
void remove_saved_work(const RunPlan& plan, const Share& share, bool lead) {
    share.checkpoint->remove();
    if (!lead) return;
    for (std::size_t k = 0; k < plan.jobs.size(); ++k) {
        const std::string path = job_file_path(plan, k);
        unlink(manifest_path_for(path).c_str());
        unlink(path.c_str());
    }
    remove_set_leftovers(plan.line.checkpoint);
}

// OUT could not be written: every prime's lines are in their files (written at
// each prime's end) or, where one could not be, in the checkpoints, so that
// running the same command again only writes; the one line says which.
void say_where_the_sweep_is_saved(const RunPlan& plan, const Share& share, const Sums& sums, Failure& written) {
    if (written.status != exit_output_failure || written.message.empty()) return;
    const std::string shown = printable(share.checkpoint->path());
    const std::string files = plan.jobs.size() == 1 ? printable(job_file_path(plan, 0))
                                                      : "the files " + printable(plan.line.checkpoint) + ".prime-*";
    const CheckpointFile& checkpoint = *share.checkpoint;
    if (!sums.prime_file_error) {
        written.message += "; the finished sweep is saved in " + files + ": run the same command again to write it";
    } else if (sums.checkpoints_kept) {
        written.message += "; the finished sweep is saved in " +
                           (plan.jobs.size() == 1 ? std::string() : files + " and ") + "the checkpoint " + shown +
                           ": run the same command again to write it";
    } else {
        written.message += "; the checkpoint " + shown + " could not be written either: " +
                           checkpoint.save_error().value_or(*sums.prime_file_error).message + "; " +
                           checkpoint.held(representation_total_of(share.params.set), plan.line.exact ? plan.jobs.size() : 0);
    }
}

}  // namespace

Step run_tool(const RunPlan& plan, const Distribution& distribution) {
    keep_buffers_in_the_heap();
    const bool lead = distribution.rank == 0;
    ResultWriter writer;
    if (auto failure = agreed(distribution, lead ? prepare_outputs(plan, distribution, writer) : Step{})) return failure;
    auto shared = agreed(distribution, resume_share(plan, distribution));
    if (auto* failure = std::get_if<Failure>(&shared)) return *failure;
    const Share& share = std::get<Share>(shared);
    auto memory = agreed(distribution, check_memory(plan, distribution, share));
    if (auto* failure = std::get_if<Failure>(&memory)) return *failure;

    InterruptsCaught interrupts{share.checkpoint != nullptr};
    auto swept = sweep_primes(plan, distribution, share, std::get<MemoryNeed>(memory));
    if (auto* failure = std::get_if<Failure>(&swept)) return *failure;
    const Sums& sums = std::get<Sums>(swept);
    // The other processes have nothing left to lose: a stop only has the first
    // process (which writes OUT) act on it, so that none dies while it commits.
    if (!lead && !interrupts.active) {
        catch_interrupts();
        interrupts.active = true;
    }
    Step written = agreed(distribution, lead ? write_files(plan, distribution, share, sums, writer) : Step{});
    if (!written) ignore_stops();  // the first process did as it committed OUT
    if (!share.checkpoint) return written;
    if (written) {
        say_where_the_sweep_is_saved(plan, share, sums, *written);
    } else {
        remove_saved_work(plan, share, lead);
    }
    return written;
}

}  // namespace nimparts
