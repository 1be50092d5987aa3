// Reading the command line: what was asked, as given. Operands must be whole
// decimal numbers (an optional sign, then digits), N in [2, 2^30) and PRIME an
// odd prime below 2^31: a typo must never turn into a silently wrong partial
// sum. Turning that into a run (M, the representations, the engine) is the run
// plan's part (run_plan.hpp).
#pragma once

#include "io/failure.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "driver/options.hpp"
#include "engine/series/series_builder.hpp"
#include "engine/arith/vector_path.hpp"

namespace nimparts {

inline constexpr const char* usage_line = "usage N PRIME OUT [RSTART REND]";
inline constexpr const char* exact_usage_line = "usage --exact N OUT [RSTART REND]";

enum class Action { run, help, version };
enum class ProgressMode { when_terminal, always, never };

struct CommandLine {
    Action action = Action::run;
    std::int32_t n = 0;
    std::uint32_t prime = 0;
    std::string out;
    std::optional<std::int32_t> rstart, rend;  // as given, before clamping
    std::string shard;                         // "K/S" as given; empty: none
    VectorPath vector_path = VectorPath::scalar;
    std::optional<SeriesEngine> engine_request;  // nullopt: --engine=auto
    bool write_manifest = true;
    std::optional<int> group;  // 1, 2, 4, 8 or 16; nullopt: --group=auto
    bool group_given = false;  // --group or --no-pairing
    ProgressMode progress = ProgressMode::when_terminal;
    bool exact = false;                // exact integers from several primes; no PRIME operand
    bool every_prime = false;          // --exact without classes of representations
    int tier = 0;                      // --tier T: only tier T of the exact plan's classes (0: all)
    std::string checkpoint;            // empty: none
    double checkpoint_interval = 600;  // seconds
    bool checkpoint_interval_given = false;
    std::optional<double> time_limit;  // seconds from the start, --time-limit
};

// A refusal, or one of kind usage_line when the operands are not of the tool's shape.
Result<CommandLine> parse_command_line(int argc, const char* const* argv);

// The options, for parsing and for the pages that list them.
const std::vector<Option<CommandLine>>& option_table();

std::string help_text();
std::string version_text();

// The documentation of nimparts and of nimparts-mpi, for --help and the manual.
struct HelpPage;
const HelpPage& help_page();
HelpPage mpi_help_page();
// nimparts-mpirun, the launcher script: its manual page (the script prints the
// same facts for --help).
HelpPage launcher_help_page();

// --help or --version on standard output (of nimparts-mpi when mpi).
Step print_help_or_version(const CommandLine& line, bool mpi = false);

}  // namespace nimparts
