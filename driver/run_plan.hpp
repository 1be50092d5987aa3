// From what the command line asks to the run it means: M, the set of
// representations (a clamped range or a shard), and the engine, chosen or
// checked against what it can do. Memory is checked later, when the threads and
// the processes that share the machine are known.
#pragma once

#include <variant>

#include "driver/command_line.hpp"
#include "engine/run_types.hpp"
#include "engine/series_builder.hpp"

namespace nimparts {

struct RunPlan {
    CommandLine line;  // the options, as given; line.out is OUT
    RunParams params;  // M and the representations
    SeriesEngine engine = SeriesEngine::passes;
};

std::variant<RunPlan, CommandLineError> plan_run(const CommandLine& line);

}  // namespace nimparts
