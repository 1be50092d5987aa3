// nimparts: counts the partitions of every even total up to N whose parts have
// nim-sum zero, modulo PRIME. Everything that can be checked is checked before the
// (possibly very long) sweep, so that bad input or an unwritable OUT fails at once
// rather than after hours of computing.
#include <cstdio>
#include <exception>
#include <new>
#include <variant>

#include "driver/command_line.hpp"
#include "io/exit_status.hpp"
#include "io/output_file.hpp"
#include "io/process_cleanup.hpp"
#include "driver/run.hpp"

int main(int argc, char** argv) {
    using namespace nimparts;
    prepare_process();
    constexpr const char* tool = "nimparts";
    try {
        const auto parsed = parse_command_line(argc, argv);
        if (const auto* failure = std::get_if<Failure>(&parsed)) return report(tool, *failure);
        const auto& line = std::get<CommandLine>(parsed);
        Step failure;
        if (line.action != Action::run) {
            failure = print_help_or_version(line);
        } else {
            const auto planned = plan_run(line);
            if (const auto* refused = std::get_if<Failure>(&planned)) return report(tool, *refused);
            failure = run_tool(std::get<RunPlan>(planned), Distribution{});
        }
        return failure ? report(tool, *failure) : exit_success;
    } catch (const std::bad_alloc&) {
        return report(tool, {exit_out_of_memory, "not enough memory"});
    } catch (const std::exception& failure) {
        return report(tool, {exit_internal_error, std::string("internal error: ") + failure.what()});
    }
}
