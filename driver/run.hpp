// One run of the tool: checks, sweep, reduction and result. The same code serves
// one process and each process of an MPI job; Distribution says which.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/command_line.hpp"
#include "io/failure.hpp"
#include "driver/run_plan.hpp"
#include "work/run_types.hpp"

namespace nimparts {

struct Distribution {
    bool mpi = false;  // one process of nimparts-mpi (even of one)
    int rank = 0;
    int ranks = 1;
    int node_rank = 0;       // among the processes that share this machine
    int node_processes = 1;  // how many share it
    // Collective: the sum of every value of the processes that share this machine.
    std::function<std::uint64_t(std::uint64_t)> node_sum = [](std::uint64_t value) { return value; };
    // Collective: the largest of every process's value (a status).
    std::function<int(int)> agree = [](int value) { return value; };
    // Collective: element-wise sums of every process's columns, at rank 0.
    std::function<void(std::vector<std::uint64_t>&)> reduce = [](std::vector<std::uint64_t>&) {};
    // The next item of counter `slot` (one per prime of the run), shared by every
    // process: they claim items as they go, each process's main thread for its
    // team (it alone calls MPI). Empty for one process.
    std::function<std::int64_t(int slot)> claim;
    // Collective: every process's text, in the order of the processes.
    std::function<std::vector<std::string>(const std::string&)> gather_text = [](const std::string& text) {
        return std::vector<std::string>{text};
    };
};

// The run; a failure for main to report (with no message on a process that
// only learned of another's).
Step run_tool(const RunPlan& plan, const Distribution& distribution);

}  // namespace nimparts
