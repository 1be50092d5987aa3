// nimparts: counts the partitions of every even total up to N whose parts have
// nim-sum zero, modulo PRIME. main checks everything that can be checked before
// the (possibly very long) sweep, so that bad input or an unwritable OUT fails at
// once rather than after hours of computing.
#include <omp.h>

#include <cstdio>
#include <exception>
#include <new>
#include <variant>

#include "driver/command_line.hpp"
#include "driver/exit_status.hpp"
#include "driver/manifest.hpp"
#include "driver/memory.hpp"
#include "driver/output_file.hpp"
#include "driver/results.hpp"
#include "engine/sweep.hpp"

namespace {

int run(const nimparts::CommandLine& line) {
    using namespace nimparts;
    const RunParams& params = line.params;

    const auto target = prepare_output(params.out);
    if (const auto* why = std::get_if<std::string>(&target)) {
        std::fprintf(stderr, "nimparts: cannot write %s: %s\n", params.out.c_str(), why->c_str());
        return exit_output_failure;
    }
    // A manifest goes only beside a regular file; it must be writable too.
    const bool with_manifest = line.write_manifest && std::get<OutputTarget>(target).replace;
    const std::string manifest_path = manifest_path_for(params.out);
    if (with_manifest) {
        const auto manifest_target = prepare_output(manifest_path);
        if (const auto* why = std::get_if<std::string>(&manifest_target)) {
            std::fprintf(stderr, "nimparts: cannot write %s: %s\n", manifest_path.c_str(), why->c_str());
            return exit_output_failure;
        }
    }

    const std::uint64_t threads = static_cast<std::uint64_t>(omp_get_max_threads());
    const std::uint64_t needed = run_memory_bytes(params, threads, line.engine);
    const auto available = machine_memory_bytes();
    if (available && needed > *available) {
        std::fprintf(stderr, "nimparts: %s\n",
                     memory_shortfall_message(needed, threads, available).c_str());
        return exit_out_of_memory;
    }

    try {
        ThreadSums sums(threads, std::vector<std::uint32_t>(row_length(params), 0u));
        const double t0 = omp_get_wtime();
        run_sweep(params, sums, SweepOptions{line.vector_path, line.engine});
        WrittenResult written;
        const int status = write_results(params, sums, t0, std::get<OutputTarget>(target), written);
        if (status != exit_success || !with_manifest) return status;

        Manifest manifest;
        manifest.n = params.n;
        manifest.prime = params.prime;
        manifest.m = params.m;
        manifest.rstart = params.rstart;
        manifest.rend = params.rend;
        manifest.normalized = is_full_run(params);
        manifest.lines = written.lines;
        manifest.digest = written.digest;
        manifest.engine = line.engine == SeriesEngine::exp ? "exp" : "passes";
        manifest.threads = static_cast<std::int64_t>(threads);
        manifest.elapsed_seconds = written.elapsed_seconds;
        manifest.tool_version = NIMPARTS_VERSION;
        manifest.date = utc_now();
        if (auto error = write_file_safely(manifest_path, manifest_text(manifest))) {
            std::fprintf(stderr, "nimparts: cannot write %s: %s\n", manifest_path.c_str(), error->c_str());
            return exit_output_failure;
        }
        return exit_success;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "nimparts: %s\n",
                     memory_shortfall_message(needed, threads, available).c_str());
        return exit_out_of_memory;
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace nimparts;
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
