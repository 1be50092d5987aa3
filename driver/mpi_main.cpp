// nimparts-mpi: the same run spread over the processes of an MPI job. Rank 0
// checks the operands and the outputs before anyone computes; the processes
// claim the work items (the largest groups first) one at a time from a counter per
// prime on rank 0, each sweeping on its own OpenMP threads; each prime's 64-bit
// column sums are reduced to rank 0, which writes OUT. A failure anywhere ends
// every process with the same status.
#include <mpi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <exception>
#include <new>
#include <variant>
#include <vector>

#include "driver/command_line.hpp"
#include "io/exit_status.hpp"
#include "io/output_file.hpp"
#include "driver/interrupt.hpp"
#include "io/process_cleanup.hpp"
#include "driver/run.hpp"

namespace {

// The processes' shared item counters (see Distribution::claim).
MPI_Win window = MPI_WIN_NULL;

// The bounds of an exact run's classes, each made by one process and summed
// over all: every process then plans alike from the same bits, in a share of
// the time (the bounds are most of a plan's cost, at every start and resume).
nimparts::exact::ClassBitsMaker shared_class_bits(int rank, int ranks) {
    return [rank, ranks](std::int64_t n, const std::vector<nimparts::exact::RepresentationClass>& classes) {
        std::vector<std::int64_t> bits = nimparts::exact::class_bits_share(n, classes, rank, ranks);
        MPI_Allreduce(MPI_IN_PLACE, bits.data(), static_cast<int>(bits.size()), MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
        return bits;
    };
}

}  // namespace

int main(int argc, char** argv) {
    using namespace nimparts;
    prepare_process();
    // Every MPI call is made from the main thread: it claims the items for its
    // team and finishes each prime over the processes while the others sweep.
    int threading = MPI_THREAD_SINGLE;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &threading);
    int rank = 0, ranks = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    // The processes that share this machine's memory, whose needs add up.
    MPI_Comm node = MPI_COMM_NULL;
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL, &node);
    int node_rank = 0, node_processes = 1;
    MPI_Comm_rank(node, &node_rank);
    MPI_Comm_size(node, &node_processes);
    install_output_cleanup();  // after MPI_Init, which may install handlers of its own
    stop_on_forwarded_signal();
    int status = exit_success;
    try {
        // Every process reads the same arguments, so all reach the same verdict;
        // only rank 0 speaks.
        const auto parsed = parse_command_line(argc, argv);
        if (const auto* failure = std::get_if<Failure>(&parsed)) {
            status = rank == 0 ? report("nimparts", *failure) : failure->status;
        } else if (const auto& line = std::get<CommandLine>(parsed); line.action != Action::run) {
            if (rank == 0) {
                if (const Step failure = print_help_or_version(line, true)) status = report("nimparts", *failure);
            }
        } else if (const auto planned = plan_run(line, shared_class_bits(rank, ranks));
                   std::holds_alternative<Failure>(planned)) {
            const Failure& refused = std::get<Failure>(planned);
            status = rank == 0 ? report("nimparts", refused) : refused.status;
        } else {
            Distribution distribution;
            distribution.mpi = true;
            distribution.rank = rank;
            distribution.ranks = ranks;
            distribution.node_rank = node_rank;
            distribution.node_processes = node_processes;
            distribution.node_sum = [node](std::uint64_t value) {
                std::uint64_t sum = 0;
                MPI_Allreduce(&value, &sum, 1, MPI_UINT64_T, MPI_SUM, node);
                return sum;
            };
            distribution.agree = [](int value) {
                int largest = 0;
                MPI_Allreduce(&value, &largest, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
                return largest;
            };
            // One counter per prime on rank 0, which every process claims its
            // next item from by an atomic fetch-and-add.
            const RunPlan& plan = std::get<RunPlan>(planned);
            const int slots = static_cast<int>(plan.jobs.size());
            std::int64_t* counters = nullptr;
            MPI_Win_allocate(rank == 0 ? static_cast<MPI_Aint>(slots * sizeof(std::int64_t)) : 0,
                             sizeof(std::int64_t), MPI_INFO_NULL, MPI_COMM_WORLD, &counters, &window);
            if (rank == 0) std::fill(counters, counters + slots, 0);
            MPI_Barrier(MPI_COMM_WORLD);
            MPI_Win_lock_all(MPI_MODE_NOCHECK, window);
            if (ranks > 1) {
                distribution.claim = [](int slot) {
                    const std::int64_t one = 1;
                    std::int64_t claimed = 0;
                    MPI_Fetch_and_op(&one, &claimed, MPI_INT64_T, 0, slot, MPI_SUM, window);
                    MPI_Win_flush(0, window);
                    return claimed;
                };
            }
            distribution.gather_text = [ranks](const std::string& mine) {
                const int size = static_cast<int>(mine.size());
                std::vector<int> sizes(static_cast<std::size_t>(ranks)), offsets(static_cast<std::size_t>(ranks));
                MPI_Allgather(&size, 1, MPI_INT, sizes.data(), 1, MPI_INT, MPI_COMM_WORLD);
                int all = 0;
                for (int i = 0; i < ranks; ++i) {
                    offsets[static_cast<std::size_t>(i)] = all;
                    all += sizes[static_cast<std::size_t>(i)];
                }
                std::string gathered(static_cast<std::size_t>(all), '\0');
                MPI_Allgatherv(mine.data(), size, MPI_CHAR, gathered.data(), sizes.data(), offsets.data(), MPI_CHAR,
                               MPI_COMM_WORLD);
                std::vector<std::string> texts;
                for (int i = 0; i < ranks; ++i) {
                    texts.push_back(gathered.substr(static_cast<std::size_t>(offsets[static_cast<std::size_t>(i)]),
                                                    static_cast<std::size_t>(sizes[static_cast<std::size_t>(i)])));
                }
                return texts;
            };
            distribution.reduce = [rank](std::vector<std::uint64_t>& columns) {
                const int count = static_cast<int>(columns.size());
                if (rank == 0) {
                    MPI_Reduce(MPI_IN_PLACE, columns.data(), count, MPI_UINT64_T, MPI_SUM, 0, MPI_COMM_WORLD);
                } else {
                    MPI_Reduce(columns.data(), nullptr, count, MPI_UINT64_T, MPI_SUM, 0, MPI_COMM_WORLD);
                }
            };
            // Each process says what it found itself; the others only agree.
            if (const Step failure = run_tool(std::get<RunPlan>(planned), distribution)) {
                status = report("nimparts", *failure);
            }
        }
    } catch (const std::exception& failure) {
        // One process cannot go on: take the whole job down with it.
        const bool memory = dynamic_cast<const std::bad_alloc*>(&failure) != nullptr;
        std::fprintf(stderr, "nimparts: %s%s (process %d of %d)\n", memory ? "" : "internal error: ",
                     memory ? "not enough memory" : failure.what(), rank, ranks);
        MPI_Abort(MPI_COMM_WORLD, memory ? exit_out_of_memory : exit_internal_error);
    }
    if (window != MPI_WIN_NULL) {
        MPI_Win_unlock_all(window);
        MPI_Win_free(&window);
    }
    MPI_Comm_free(&node);
    MPI_Finalize();
    return status;
}
