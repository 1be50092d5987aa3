// nimparts: counts the partitions of every even total up to N whose parts have
// nim-sum zero, modulo PRIME. main checks everything that can be checked before
// the (possibly very long) sweep, so that bad input or an unwritable OUT fails at
// once rather than after hours of computing.
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <variant>

#include "driver/checkpoint.hpp"
#include "driver/command_line.hpp"
#include "driver/exit_status.hpp"
#include "driver/interrupt.hpp"
#include "driver/manifest.hpp"
#include "driver/memory.hpp"
#include "driver/output_file.hpp"
#include "driver/progress.hpp"
#include "driver/results.hpp"
#include "engine/modular.hpp"
#include "engine/sweep.hpp"

namespace {

using namespace nimparts;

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

Resume load_checkpoint(const std::string& path, const RunParams& params) {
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
    if (auto why = checkpoint_mismatch(checkpoint, params)) {
        resume.status = refuse("checkpoint " + path + " belongs to another run: " + *why + "; it was left as it is");
        return resume;
    }
    resume.checkpoint = std::move(checkpoint);
    return resume;
}

Checkpoint snapshot(const RunParams& params, const ThreadSums& sums, std::vector<RepRange> done) {
    Checkpoint checkpoint;
    checkpoint.n = params.n;
    checkpoint.prime = params.prime;
    checkpoint.m = params.m;
    checkpoint.ranges = run_set(params);
    checkpoint.done = std::move(done);
    checkpoint.sums.assign(row_length(params), 0);
    for (std::size_t k = 0; k < checkpoint.sums.size(); ++k) {
        std::uint64_t column = 0;
        for (const auto& row : sums) column += row[k];
        checkpoint.sums[k] = static_cast<std::uint32_t>(column % params.prime);
    }
    return checkpoint;
}

int run(const CommandLine& line) {
    const RunParams& params = line.params;

    const auto target = prepare_output(params.out);
    if (const auto* why = std::get_if<std::string>(&target)) return cannot_write(params.out, *why);
    // A manifest goes only beside a regular file; it must be writable too.
    const bool with_manifest = line.write_manifest && std::get<OutputTarget>(target).replace;
    const std::string manifest_path = manifest_path_for(params.out);
    if (with_manifest) {
        const auto manifest_target = prepare_output(manifest_path);
        if (const auto* why = std::get_if<std::string>(&manifest_target)) return cannot_write(manifest_path, *why);
    }

    const bool checkpointing = !line.checkpoint.empty();
    Resume resume;
    if (checkpointing) {
        resume = load_checkpoint(line.checkpoint, params);
        if (resume.status) return *resume.status;
        const auto checkpoint_target = prepare_output(line.checkpoint);
        if (const auto* why = std::get_if<std::string>(&checkpoint_target)) return cannot_write(line.checkpoint, *why);
    }
    const std::vector<RepRange> already = resume.checkpoint ? resume.checkpoint->done : std::vector<RepRange>{};
    const std::vector<RepRange> work = missing_ranges(params, already);
    const std::int64_t run_total = representation_total_of(run_set(params));

    const std::uint64_t threads = static_cast<std::uint64_t>(omp_get_max_threads());
    const std::uint64_t needed = run_memory_bytes(params, threads, line.engine, line.pairing);
    const auto available = machine_memory_bytes();
    if (available && needed > *available) {
        std::fprintf(stderr, "nimparts: %s\n", memory_shortfall_message(needed, threads, available).c_str());
        return exit_out_of_memory;
    }

    try {
        ThreadSums sums(threads, std::vector<std::uint32_t>(row_length(params), 0u));
        if (resume.checkpoint) {
            // Row 0 starts from what the checkpoint holds; the rows then always sum to
            // everything finished.
            for (std::size_t k = 0; k < sums[0].size(); ++k) sums[0][k] = resume.checkpoint->sums[k];
        }
        const double t0 = omp_get_wtime();

        const bool show_progress = line.progress == ProgressMode::always ||
                                   (line.progress == ProgressMode::when_terminal && isatty(STDERR_FILENO));
        ProgressLine progress(show_progress, run_total, representation_total_of(already),
                              line.engine == SeriesEngine::exp ? "exp" : "passes");
        SweepHooks hooks;
        if (progress.enabled()) hooks.on_progress = [&progress](std::int64_t done) { progress.update(done); };
        auto last_save = std::chrono::steady_clock::now();
        bool warned = false;
        if (checkpointing) {
            hooks.round_per_thread = true;
            hooks.on_round_end = [&](const ThreadSums& rows, const std::vector<RepRange>& finished) {
                const bool stopping = interrupt_signal() != 0;
                const auto now = std::chrono::steady_clock::now();
                if (!stopping && std::chrono::duration<double>(now - last_save).count() < line.checkpoint_interval) {
                    return false;
                }
                last_save = now;
                const Checkpoint checkpoint = snapshot(params, rows, merge_ranges(already, finished));
                if (auto error = write_file_safely(line.checkpoint, checkpoint_text(checkpoint)); error && !warned) {
                    progress.erase();
                    std::fprintf(stderr, "nimparts: cannot write checkpoint %s: %s; the run goes on\n",
                                 line.checkpoint.c_str(), error->c_str());
                    warned = true;
                }
                return stopping;
            };
            catch_interrupts();
        }
        const std::int64_t done =
            run_sweep_over(params, work, sums, SweepOptions{line.vector_path, line.engine, line.pairing}, hooks);
        if (checkpointing) release_interrupts();
        progress.erase();

        if (checkpointing && (done < representation_total_of(work) || interrupt_signal() != 0)) {
            const int signal_number = interrupt_signal();
            const std::int64_t saved = representation_total_of(already) + done;
            if (done == representation_total_of(work) && signal_number != 0) {
                // Everything finished just as the signal came: save that too.
                const Checkpoint checkpoint = snapshot(params, sums, merge_ranges(already, work));
                if (auto error = write_file_safely(line.checkpoint, checkpoint_text(checkpoint))) {
                    return cannot_write(line.checkpoint, *error);
                }
            }
            std::fprintf(stderr,
                         "nimparts: interrupted; %lld of %lld representations saved in %s; run the same command "
                         "again to resume\n",
                         static_cast<long long>(saved), static_cast<long long>(run_total), line.checkpoint.c_str());
            return 128 + signal_number;
        }

        WrittenResult written;
        const int status = write_results(params, sums, t0, std::get<OutputTarget>(target), written);
        if (status != exit_success) return status;
        if (with_manifest) {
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
            manifest.elapsed_seconds = written.elapsed_seconds;
            manifest.tool_version = NIMPARTS_VERSION;
            manifest.date = utc_now();
            if (auto error = write_file_safely(manifest_path, manifest_text(manifest))) {
                return cannot_write(manifest_path, *error);
            }
        }
        if (checkpointing) unlink(line.checkpoint.c_str());
        return exit_success;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "nimparts: %s\n", memory_shortfall_message(needed, threads, available).c_str());
        return exit_out_of_memory;
    }
}

}  // namespace

int main(int argc, char** argv) {
    install_output_cleanup();
    try {
        const auto parsed = parse_command_line(argc, argv);
        if (const auto* error = std::get_if<CommandLineError>(&parsed)) {
            if (error->show_usage) {
                std::fprintf(stderr, "%s\n", usage_line);
            } else {
                std::fprintf(stderr, "nimparts: %s\n", error->message.c_str());
            }
            return exit_usage;
        }
        const auto& line = std::get<CommandLine>(parsed);
        if (line.action == Action::help) {
            std::fputs(help_text().c_str(), stdout);
            return std::fflush(stdout) == 0 ? exit_success : exit_output_failure;
        }
        if (line.action == Action::version) {
            std::fputs(version_text().c_str(), stdout);
            return std::fflush(stdout) == 0 ? exit_success : exit_output_failure;
        }
        return run(line);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "nimparts: internal error: %s\n", failure.what());
        return exit_internal_error;
    }
}
