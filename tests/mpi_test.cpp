// nimparts-mpi against nimparts: the same files from 1, 2, 3 and 8 processes, for
// full runs, partial ranges and shards, and the same refusals; checkpoints that
// resume on any number of processes, up to 8, however the runs were stopped;
// the memory the processes of one machine share.
#include "mpi_fixture.hpp"

namespace {

using namespace nimparts::testing;
namespace fs = std::filesystem;

TEST_F(Mpi, SameFilesAsOneProcess) {
    struct Run {
        std::vector<std::string> options, operands, range;
    };
    const std::vector<Run> runs = {
        {{}, {"2000", "1000003"}, {}},                     // full, the exponential engine
        {{"--engine=passes"}, {"1500", "1009"}, {}},        // full, the passes
        {{}, {"1500", "1000003"}, {"100", "411"}},          // partial, cutting pairs
        {{"--shard", "2/3"}, {"700", "1000003"}, {}},       // a shard
        {{"--no-pairing"}, {"333", "101"}, {"7", "100"}},
        {{"--exact"}, {"1500"}, {}},                        // exact, every prime reduced over the processes
        {{"--exact", "--shard", "1/2"}, {"700"}, {}},
    };
    for (const auto& run : runs) {
        auto args_for = [&](const std::string& out) {
            std::vector<std::string> args = run.options;
            args.insert(args.end(), run.operands.begin(), run.operands.end());
            args.push_back(out);
            args.insert(args.end(), run.range.begin(), run.range.end());
            return args;
        };
        const Outcome single = nimparts_.run(args_for(path("seq")), {{"OMP_NUM_THREADS", "3"}});
        ASSERT_EQ(single.status, 0) << single.err;
        const std::string expected = read_file(path("seq"));
        const std::string summary = single.err.substr(0, single.err.find("elapsed="));
        for (int ranks : {1, 2, 3, 8}) {
            const Outcome outcome = mpi(ranks, args_for(path("par")));
            ASSERT_EQ(outcome.status, 0) << outcome.err;
            EXPECT_EQ(read_file(path("par")), expected) << ranks << " ranks, N " << run.operands[0];
            EXPECT_TRUE(outcome.err.starts_with(summary)) << outcome.err;
            const auto manifest = nlohmann::json::parse(read_file(path("par.json")));
            EXPECT_EQ(manifest["ranks"], ranks);
            EXPECT_EQ(manifest["digest"], nlohmann::json::parse(read_file(path("seq.json")))["digest"]);
        }
    }
}

TEST_F(Mpi, RefusalsAndCheckpoints) {
    Outcome outcome = mpi(3, {"10", "100", path("out")});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("nimparts: PRIME must be an odd prime below 2^31, got '100'\n"), std::string::npos);
    // One process speaks (mpirun adds its own lines about the exit status).
    std::size_t lines = 0;
    for (auto at = outcome.err.find("nimparts:"); at != std::string::npos; at = outcome.err.find("nimparts:", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << outcome.err;
    outcome = mpi(2, {"100000", "1000003", path("missing/out")});
    EXPECT_EQ(outcome.status, 4);
    EXPECT_FALSE(fs::exists(path("missing")));
    // Per-process checkpoints, gone after success.
    outcome = mpi(2, {"--checkpoint", path("ck"), "3000", "1000003", path("out")});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_FALSE(fs::exists(path("ck.rank-0-of-2")));
    EXPECT_FALSE(fs::exists(path("ck.rank-1-of-2")));
    ASSERT_EQ(nimparts_.run({"3000", "1000003", path("seq")}).status, 0);
    EXPECT_EQ(read_file(path("out")), read_file(path("seq")));
}

// Checkpoints of 3 processes resume on 2, then 5, then on one plain nimparts:
// each resumed job takes over the files it finds and removes them once its own
// are saved, and the last writes the file of an uninterrupted run.
TEST_F(Mpi, InterruptedRunsResumeOnAnyNumberOfProcesses) {
    ASSERT_EQ(nimparts_.run({"--engine=exp", "20000", "1000003", path("seq")}).status, 0);
    const std::vector<std::string> args = {"--engine=passes", "--checkpoint", path("ck"), "--checkpoint-interval",
                                           "1", "20000", "1000003", path("out")};
    auto files_of = [&](int ranks) {
        std::vector<std::string> names;
        for (int k = 0; k < ranks; ++k) names.push_back(path("ck.rank-" + std::to_string(k) + "-of-" + std::to_string(ranks)));
        return names;
    };
    auto saved_representations = [&](const std::string& file) {
        const auto parsed = nimparts::parse_checkpoint(read_file(file));
        const auto* saved = std::get_if<nimparts::Checkpoint>(&parsed);
        return saved == nullptr ? std::int64_t{-1} : nimparts::held_representations(*saved);
    };
    std::vector<std::string> before;
    for (int ranks : {3, 2, 5}) {
        const pid_t job = mpirun_.launch(mpirun_words(ranks, args), {{"OMP_NUM_THREADS", "1"}}, {});
        // Interrupted once every process has saved some work of its own.
        ASSERT_TRUE(nimparts::testing::eventually([&] {
            for (const auto& file : files_of(ranks)) {
                if (saved_representations(file) <= 0 && !(ranks != 3 && fs::exists(file))) return false;
            }
            return true;
        }));
        // Soon after: on as many idle cores as processes, a round of a second
        // and more would finish what the rounds before it left.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (pid_t rank : our_ranks()) kill(rank, SIGTERM);
        const Outcome stopped = mpirun_.wait_for(job, 120);
        ASSERT_NE(stopped.status, 0) << "the run on " << ranks << " processes finished before it could be interrupted";
        EXPECT_NE(stopped.err.find("nimparts: interrupted; "), std::string::npos) << stopped.err;
        for (const auto& file : files_of(ranks)) EXPECT_TRUE(fs::exists(file)) << file;
        for (const auto& file : before) EXPECT_FALSE(fs::exists(file)) << file << " outlived the job that took it over";
        EXPECT_FALSE(fs::exists(path("out")));
        before = files_of(ranks);
    }
    // A missing file of the set is refused, naming it, and nothing changes.
    const std::string kept = read_file(path("ck.rank-3-of-5"));
    fs::rename(path("ck.rank-3-of-5"), path("aside"));
    const Outcome refused = nimparts_.run(args);
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_NE(refused.err.find("checkpoint " + path("ck.rank-3-of-5") + " is missing"), std::string::npos)
        << refused.err;
    fs::rename(path("aside"), path("ck.rank-3-of-5"));
    const Outcome resumed = nimparts_.run(args, {{"OMP_NUM_THREADS", "4"}});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(read_file(path("out")), read_file(path("seq")));
    for (const auto& file : before) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_FALSE(fs::exists(path("ck")));
}

TEST_F(Mpi, ProcessesOnOneMachineShareItsMemory) {
    // Each of two processes needs about 0.6 of the memory available now: either
    // alone would fit, both together cannot, and nothing is allocated.
    std::ifstream meminfo("/proc/meminfo");
    std::string name;
    std::uint64_t kibibytes = 0, available = 0;
    std::string unit;
    while (meminfo >> name >> kibibytes >> unit) {
        if (name == "MemAvailable:") available = kibibytes * 1024;
    }
    const std::uint64_t n = std::uint64_t{1} << 28;
    const std::uint64_t per_part = 6 * n;  // a thread's row and buffer, or the reduction
    if (available < 4 * per_part) GTEST_SKIP() << "too little memory available to test this";
    const std::uint64_t parts = (available * 55 / 100 + per_part - 1) / per_part;
    const std::string threads = std::to_string(parts - 1);
    const Outcome outcome = mpi(2, {std::to_string(n), "1000003", path("out")}, threads);
    EXPECT_EQ(outcome.status, 3) << outcome.err;
    EXPECT_NE(outcome.err.find("nimparts: not enough memory: the 2 processes on this node need "), std::string::npos)
        << outcome.err;
    EXPECT_FALSE(fs::exists(path("out")));
}

TEST_F(Mpi, AddressSpaceLimitIsComparedWithOneProcess) {
    // ulimit -v binds each process alone: three processes needing 3 GiB each
    // under a 2.9 GiB limit are refused on one process's need, not the node's sum.
    const auto pid = mpirun_.start(mpirun_words(3, {"268435456", "1000003", path("out")}), {{"OMP_NUM_THREADS", "1"}},
                                   {}, rlim_t{2900} << 20);
    const Outcome outcome = mpirun_.wait(pid);
    EXPECT_EQ(outcome.status, 3) << outcome.err;
    EXPECT_NE(outcome.err.find("nimparts: not enough memory: each of the 3 processes on this node needs 3072.0 MiB of "
                               "address space for 1 thread, the address-space limit (ulimit -v) leaves "),
              std::string::npos)
        << outcome.err;
    EXPECT_FALSE(fs::exists(path("out")));
}

// Interrupted at random moments (while MPI starts, while the checkpoints are
// gathered, mid-sweep, between primes, while saving or writing), on 1 to 8
// processes or on a plain nimparts, by SIGTERM to the processes or to the
// launcher: every resume takes up what was saved, and the file at the end is an
// uninterrupted run's. The first job has 8 processes and the second is a plain
// nimparts that takes over all their files. The seeds are fixed (one found a
// job's first saves cut short, once refused as a lost file); the seed is printed
// with any failure.
class MpiInterruptions : public Mpi {
protected:
    void interrupt_at_random(const std::vector<std::string>& run, unsigned fixed_seed) {
        ASSERT_EQ(nimparts_.run([&] {
            std::vector<std::string> words = run;
            words.push_back(path("seq"));
            return words;
        }()).status, 0);
        std::vector<std::string> args = {"--checkpoint", path("ck"), "--checkpoint-interval", "1"};
        args.insert(args.end(), run.begin(), run.end());
        args.push_back(path("out"));
        // A fixed seed, so that a failure can be run again; NIMPARTS_TEST_SEED
        // sets another, or "random" one from the system.
        unsigned seed = fixed_seed;
        if (const char* chosen = std::getenv("NIMPARTS_TEST_SEED")) {
            seed = std::string(chosen) == "random" ? std::random_device{}() : static_cast<unsigned>(std::stoul(chosen));
        }
        SCOPED_TRACE("seed " + std::to_string(seed) + " (NIMPARTS_TEST_SEED=" + std::to_string(seed) + " runs it again)");
        std::mt19937 random(seed);
        Tool launcher((fs::path(NIMPARTS_MPI_BINARY).parent_path() / "nimparts-mpirun").string());
        for (int round = 0; round < 8 && !fs::exists(path("out")); ++round) {
            const int ranks = round == 0 ? 8 : round == 1 ? 0 : static_cast<int>(random() % 9);  // 0: plain nimparts
            const bool through_launcher = random() % 2 == 0;
            const auto delay = std::chrono::milliseconds(random() % (round == 0 ? 1000 : 3000));
            SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(ranks) + " processes" +
                         (through_launcher ? " under nimparts-mpirun" : "") + ", stopped after " +
                         std::to_string(delay.count()) + " ms");
            Tool& tool = ranks == 0 ? nimparts_ : through_launcher ? launcher : mpirun_;
            std::vector<std::string> words = args;
            if (ranks > 0 && through_launcher) {
                words = {"--oversubscribe", "-n", std::to_string(ranks), "--"};
                if (geteuid() == 0) words.insert(words.begin(), "--allow-run-as-root");
                words.insert(words.end(), args.begin(), args.end());
            } else if (ranks > 0) {
                words = mpirun_words(ranks, args);
            }
            const pid_t pid = tool.launch(words, {{"OMP_NUM_THREADS", ranks == 0 ? "2" : "1"}}, {});
            if (round == 0) {
                ASSERT_TRUE(nimparts::testing::eventually([&] { return fs::exists(path("ck.rank-7-of-8")); }));
            }
            std::this_thread::sleep_for(delay);
            const std::vector<pid_t> processes = ranks > 0 && !through_launcher ? our_ranks() : std::vector<pid_t>{};
            if (processes.empty()) kill(pid, SIGTERM);
            for (pid_t rank : processes) kill(rank, SIGTERM);
            const Outcome stopped = tool.wait_for(pid, 120);
            // Stopped by the signal, or finished first: a refusal (2) would mean the
            // set of checkpoints was left inconsistent, a failure to write (4) that a
            // resume could not save. (A bare mpirun sent the signal itself, before its
            // processes were there to be found, ends with its own status 1; and mpirun
            // now and then dies of SIGPIPE, 141, as its PMIx server answers a process
            // that has just ended, openpmix issue 1863: nothing of the processes'.
            // Under load it has also crashed in its own PMIx_server_finalize, 139,
            // which it reports with its own backtrace; a crash of one of our
            // processes it would report as a rank that exited on that signal.)
            const bool bare_mpirun = ranks > 0 && !through_launcher && processes.empty();
            const bool rank_crashed = std::any_of(std::begin(crash_signals), std::end(crash_signals), [&](int signal) {
                return stopped.err.find("exited on signal " + std::to_string(signal) + " ") != std::string::npos;
            });
            const bool mpirun_crashed = ranks > 0 && stopped.status == 128 + SIGSEGV && !rank_crashed &&
                                        stopped.err.find("PMIx_server_finalize") != std::string::npos;
            // Under heavy load mpirun has also hung in its own abort, after a
            // process ended by the signal before it could take it ("PMIX ERROR:
            // UNREACHABLE"), until wait_for killed it: the launcher's fault, not
            // a process's; what the processes saved is checked below all the same.
            const bool mpirun_hung = ranks > 0 && !through_launcher && stopped.status == 128 + SIGKILL && !rank_crashed &&
                                     stopped.err.find("PMIX ERROR") != std::string::npos;
            if (mpirun_hung) {
                for (pid_t rank : our_ranks()) kill(rank, SIGKILL);
                ASSERT_TRUE(nimparts::testing::eventually([&] { return our_ranks().empty(); }));
            }
            EXPECT_TRUE(stopped.status == 128 + SIGTERM || stopped.status == 0 || (bare_mpirun && stopped.status == 1) ||
                        (ranks > 0 && stopped.status == 128 + SIGPIPE) || mpirun_crashed || mpirun_hung)
                << stopped.status << "\n" << stopped.err;
            if (fs::exists(path("out"))) {
                EXPECT_EQ(read_file(path("out")), read_file(path("seq")));
            } else {
                EXPECT_NE(stopped.status, 0) << stopped.err;
            }
        }
        if (!fs::exists(path("out"))) {
            const Outcome resumed = nimparts_.run(args, {{"OMP_NUM_THREADS", "4"}});
            ASSERT_EQ(resumed.status, 0) << resumed.err;
            EXPECT_EQ(read_file(path("out")), read_file(path("seq")));
            // No checkpoint left behind. When one process of a job ends, mpirun
            // ends the others, at last with SIGKILL, which no process can clean up
            // after: a hidden lock or temporary file of a checkpoint may stay then
            // (harmless: a later run takes such a lock over), nothing else.
            std::vector<std::string> visible;
            for (const std::string& name : listing()) {
                if (name.starts_with(".ck.")) continue;
                visible.push_back(name);
            }
            EXPECT_EQ(visible, (std::vector<std::string>{"out", "out.json", "seq", "seq.json"}));
        }
    }
};

TEST_F(MpiInterruptions, OfARunModuloOnePrimeLoseNothing) { interrupt_at_random({"90000", "1000003"}, 20261225); }

// Nineteen primes, each about a second of one core's work.
TEST_F(MpiInterruptions, OfAnExactRunLoseNothing) { interrupt_at_random({"--exact", "24000"}, 1815402600); }

}  // namespace
