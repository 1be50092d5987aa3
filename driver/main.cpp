// nimparts: counts the partitions of every even total up to N whose parts have
// nim-sum zero, modulo PRIME. Everything that can be checked is checked before the
// (possibly very long) sweep, so that bad input or an unwritable OUT fails at once
// rather than after hours of computing.
#include <cstdio>
#include <exception>
#include <new>
#include <variant>

#include "driver/command_line.hpp"
#include "driver/exit_status.hpp"
#include "driver/output_file.hpp"
#include "driver/process_cleanup.hpp"
#include "driver/run.hpp"

int main(int argc, char** argv) {
    using namespace nimparts;
    prepare_process();
    try {
        const auto parsed = parse_command_line(argc, argv);
        if (const auto* error = std::get_if<CommandLineError>(&parsed)) {
            report_command_line_error(*error);
            return exit_usage;
        }
        const auto& line = std::get<CommandLine>(parsed);
        if (line.action != Action::run) return print_help_or_version(line);
        const auto planned = plan_run(line);
        if (const auto* error = std::get_if<CommandLineError>(&planned)) {
            report_command_line_error(*error);
            return exit_usage;
        }
        return run_tool(std::get<RunPlan>(planned), Distribution{});
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "nimparts: not enough memory\n");
        return exit_out_of_memory;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "nimparts: internal error: %s\n", failure.what());
        return exit_internal_error;
    }
}
