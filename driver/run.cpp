// One run of the tool, in one process or as one of several MPI processes: the
// checks, the share of the representations, checkpoints, the sweep, the reduction
// and, on the first process, the result file and its manifest.
#include "driver/run.hpp"

#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <variant>

#include "driver/checkpoint.hpp"
#include "driver/exit_status.hpp"
#include "driver/interrupt.hpp"
#include "driver/manifest.hpp"
#include "driver/memory.hpp"
#include "driver/output_file.hpp"
#include "driver/progress.hpp"
#include "driver/results.hpp"
#include "engine/rep_ranges.hpp"
#include "engine/sweep.hpp"

namespace nimparts {

namespace {

int cannot_write(const std::string& path, const std::string& why) {
    std::fprintf(stderr, "nimparts: cannot write %s: %s\n", path.c_str(), why.c_str());
    return exit_output_failure;
}

int refuse(const std::string& message) {
    std::fprintf(stderr, "nimparts: %s\n", message.c_str());
    return exit_usage;
}

// The checkpoint to resume from: none, one that belongs to this run, or a refusal.
struct Resume {
    std::optional<Checkpoint> checkpoint;
    std::optional<int> status;  // set on refusal
};

Resume load_checkpoint(const std::string& path, const RunParams& params, const std::vector<RepRange>& set) {
    Resume resume;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return resume;
        resume.status = refuse("cannot read checkpoint " + path + ": " + std::strerror(errno));
        return resume;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!S_ISREG(info.st_mode) || !in) {
        resume.status = refuse("cannot read checkpoint " + path);
        return resume;
    }
    auto parsed = parse_checkpoint(text.str());
    if (const auto* why = std::get_if<std::string>(&parsed)) {
        resume.status = refuse("checkpoint " + path + " is damaged: " + *why + "; it was left as it is");
        return resume;
    }
    Checkpoint& checkpoint = std::get<Checkpoint>(parsed);
    if (auto why = checkpoint_mismatch(checkpoint, params, set)) {
        resume.status = refuse("checkpoint " + path + " belongs to another run: " + *why + "; it was left as it is");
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

}  // namespace

int run_tool(const CommandLine& line, const Distribution& distribution) {
    const RunParams& params = line.params;
    const bool lead = distribution.rank == 0;

    // The first process checks the outputs before anyone computes.
    int status = exit_success;
    OutputTarget target;
    bool with_manifest = false;
    const std::string manifest_path = manifest_path_for(params.out);
    if (lead) {
        const auto prepared = prepare_output(params.out);
        if (const auto* why = std::get_if<std::string>(&prepared)) {
            status = cannot_write(params.out, *why);
        } else {
            target = std::get<OutputTarget>(prepared);
            // A manifest goes only beside a regular file; it must be writable too.
            with_manifest = line.write_manifest && target.replace;
            if (with_manifest) {
                const auto manifest_target = prepare_output(manifest_path);
                if (const auto* why = std::get_if<std::string>(&manifest_target)) {
                    status = cannot_write(manifest_path, *why);
                }
            }
        }
    }
    if ((status = distribution.agree(status)) != exit_success) return status;

    // This process's share: all of the run, or whole items of it.
    const std::vector<RepRange> set =
        distribution.ranks > 1
            ? share_of_set(params, run_set(params), line.pairing, distribution.rank, distribution.ranks)
            : run_set(params);
    const bool checkpointing = !line.checkpoint.empty();
    const std::string checkpoint_path =
        distribution.ranks > 1 ? line.checkpoint + ".rank-" + std::to_string(distribution.rank) + "-of-" +
                                     std::to_string(distribution.ranks)
                               : line.checkpoint;
    Resume resume;
    if (checkpointing) {
        resume = load_checkpoint(checkpoint_path, params, set);
        if (resume.status) {
            status = *resume.status;
        } else if (const auto checkpoint_target = prepare_output(checkpoint_path);
                   const auto* why = std::get_if<std::string>(&checkpoint_target)) {
            status = cannot_write(checkpoint_path, *why);
        }
    }
    if ((status = distribution.agree(status)) != exit_success) return status;
    const std::vector<RepRange> already = resume.checkpoint ? resume.checkpoint->done : std::vector<RepRange>{};
    const std::vector<RepRange> work = subtract_ranges(set, already);
    const std::int64_t share_total = representation_total_of(set);

    const std::uint64_t threads = static_cast<std::uint64_t>(omp_get_max_threads());
    const std::uint64_t needed = run_memory_bytes(params, threads, line.engine, line.pairing);
    const auto available = machine_memory_bytes();
    auto out_of_memory = [&] {
        std::fprintf(stderr, "nimparts: %s\n", memory_shortfall_message(needed, threads, available).c_str());
        return exit_out_of_memory;
    };
    if (available && needed > *available) status = out_of_memory();
    if ((status = distribution.agree(status)) != exit_success) return status;

    ThreadSums sums;
    try {
        sums.assign(threads, std::vector<std::uint32_t>(row_length(params), 0u));
    } catch (const std::bad_alloc&) {
        status = out_of_memory();
    }
    if ((status = distribution.agree(status)) != exit_success) return status;
    if (resume.checkpoint) {
        // Row 0 starts from what the checkpoint holds; the rows then always sum to
        // everything finished.
        sums[0] = resume.checkpoint->sums;
    }
    const double t0 = omp_get_wtime();

    const bool show_progress = lead && (line.progress == ProgressMode::always ||
                                        (line.progress == ProgressMode::when_terminal && isatty(STDERR_FILENO)));
    ProgressLine progress(show_progress, share_total, representation_total_of(already),
                          line.engine == SeriesEngine::exp ? "exp" : "passes");
    SweepHooks hooks;
    if (progress.enabled()) hooks.on_progress = [&progress](std::int64_t done) { progress.update(done); };
    auto last_save = std::chrono::steady_clock::now();
    bool warned = false;
    auto save = [&](const ThreadSums& rows, const std::vector<RepRange>& finished) {
        const Checkpoint checkpoint = snapshot(params, set, rows, merge_ranges(already, finished));
        if (auto error = write_file_safely(checkpoint_path, checkpoint_text(checkpoint)); error && !warned) {
            progress.erase();
            std::fprintf(stderr, "nimparts: cannot write checkpoint %s: %s; the run goes on\n",
                         checkpoint_path.c_str(), error->c_str());
            warned = true;
        }
    };
    if (checkpointing) {
        hooks.round_per_thread = true;
        hooks.on_round_end = [&](const ThreadSums& rows, const std::vector<RepRange>& finished) {
            const bool stopping = interrupt_signal() != 0;
            const auto now = std::chrono::steady_clock::now();
            if (!stopping && std::chrono::duration<double>(now - last_save).count() < line.checkpoint_interval) {
                return false;
            }
            last_save = now;
            save(rows, finished);
            return stopping;
        };
        catch_interrupts();
    }
    std::int64_t done = 0;
    try {
        done = run_sweep_over(params, work, sums, SweepOptions{line.vector_path, line.engine, line.pairing}, hooks);
    } catch (const std::bad_alloc&) {
        status = out_of_memory();
    }
    if (checkpointing) release_interrupts();
    progress.erase();

    // Stopped anywhere: every process saves what it has and ends alike.
    const int signal_number = checkpointing ? interrupt_signal() : 0;
    if (status == exit_success && signal_number != 0) status = 128 + signal_number;
    const int agreed = distribution.agree(status);
    if (agreed != exit_success) {
        if (checkpointing && agreed >= 128 && status != exit_out_of_memory) {
            if (done == representation_total_of(work)) save(sums, work);  // finished, but the run stops
            std::fprintf(stderr,
                         "nimparts: interrupted; %lld of %lld representations saved in %s; run the same command "
                         "again to resume\n",
                         static_cast<long long>(representation_total_of(already) + done),
                         static_cast<long long>(share_total), checkpoint_path.c_str());
        }
        return agreed;
    }

    // 64-bit column sums over threads and processes, reduced modulo PRIME once.
    std::vector<std::uint64_t> columns = column_sums(sums);
    distribution.reduce(columns);

    if (lead) {
        ThreadSums total(1, std::vector<std::uint32_t>(columns.size()));
        for (std::size_t k = 0; k < columns.size(); ++k) {
            total[0][k] = static_cast<std::uint32_t>(columns[k] % params.prime);
        }
        WrittenResult written;
        status = write_results(params, total, t0, target, written);
        if (status == exit_success && with_manifest) {
            Manifest manifest;
            manifest.n = params.n;
            manifest.prime = params.prime;
            manifest.m = params.m;
            manifest.ranges = run_set(params);
            manifest.normalized = is_full_run(params);
            manifest.lines = written.lines;
            manifest.digest = written.digest;
            manifest.engine = line.engine == SeriesEngine::exp ? "exp" : "passes";
            manifest.threads = static_cast<std::int64_t>(threads);
            manifest.ranks = distribution.ranks > 1 ? distribution.ranks : 0;
            manifest.elapsed_seconds = written.elapsed_seconds;
            manifest.tool_version = NIMPARTS_VERSION;
            manifest.date = utc_now();
            if (auto error = write_file_safely(manifest_path, manifest_text(manifest))) {
                status = cannot_write(manifest_path, *error);
            }
        }
    }
    status = distribution.agree(status);
    if (status == exit_success && checkpointing) unlink(checkpoint_path.c_str());
    return status;
}

void report_command_line_error(const CommandLineError& error) {
    if (error.show_usage) {
        std::fprintf(stderr, "%s\n", usage_line);
    } else {
        std::fprintf(stderr, "nimparts: %s\n", error.message.c_str());
    }
}

int print_help_or_version(const CommandLine& line) {
    std::fputs(line.action == Action::help ? help_text().c_str() : version_text().c_str(), stdout);
    return std::fflush(stdout) == 0 ? exit_success : exit_output_failure;
}

}  // namespace nimparts
