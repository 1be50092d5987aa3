// nimparts-mpi against nimparts: the same files from 1, 2, 3 and 8 processes, for
// full runs, partial ranges and shards, and the same refusals; checkpoints that
// resume on any number of processes, up to 8, however the runs were stopped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>
#include <nlohmann/json.hpp>
#include <sstream>
#include <variant>
#include <string>
#include <vector>

#include "state/checkpoint.hpp"
#include "engine/sweep/sweep.hpp"
#include "tool_runner.hpp"

namespace {

// The signals a crash of a process ends it with.
constexpr int crash_signals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

namespace fs = std::filesystem;
using nimparts::testing::Outcome;
using nimparts::testing::read_file;
using nimparts::testing::Tool;

class Mpi : public nimparts::testing::FolderTest {
protected:
    std::vector<std::string> mpirun_words(int ranks, const std::vector<std::string>& args) const {
        std::vector<std::string> words;
        if (geteuid() == 0) words.push_back("--allow-run-as-root");
        words.insert(words.end(), {"--oversubscribe", "-n", std::to_string(ranks), NIMPARTS_MPI_BINARY});
        words.insert(words.end(), args.begin(), args.end());
        return words;
    }
    Outcome mpi(int ranks, const std::vector<std::string>& args, const std::string& threads = "2") {
        return mpirun_.run(mpirun_words(ranks, args), {{"OMP_NUM_THREADS", threads}});
    }

    // The processes of nimparts-mpi whose command line mentions this test's folder.
    std::vector<pid_t> our_ranks() const {
        std::vector<pid_t> pids;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string command = read_file(entry.path() / "cmdline");
            std::replace(command.begin(), command.end(), '\0', ' ');
            if (command.starts_with(NIMPARTS_MPI_BINARY) && command.find(folder_.string()) != std::string::npos) {
                pids.push_back(static_cast<pid_t>(std::stol(name)));
            }
        }
        return pids;
    }

    Tool nimparts_{NIMPARTS_BINARY};
    Tool mpirun_{MPIRUN_BINARY};
};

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
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        for (pid_t rank : our_ranks()) kill(rank, SIGTERM);
        const Outcome stopped = mpirun_.wait_for(job, 120);
        ASSERT_NE(stopped.status, 0) << "the run finished before it could be interrupted";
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

// Under a scheduler the job's status is what the run says: nimparts-mpirun hands
// SIGTERM or SIGINT on to the processes (through mpirun, which itself would end
// with status 1), and returns 128 + that signal once every process has saved.
TEST_F(Mpi, JobScriptsSeeTheRunsOwnStatus) {
    const std::string launcher = (fs::path(NIMPARTS_MPI_BINARY).parent_path() / "nimparts-mpirun").string();
    const std::vector<std::string> args = {"--engine=passes", "--checkpoint", path("ck"), "--checkpoint-interval", "1",
                                           "60000", "1000003", path("out"), "0", "2000"};
    auto words = [&] {
        std::vector<std::string> all;
        if (geteuid() == 0) all.push_back("--allow-run-as-root");
        all.insert(all.end(), {"--oversubscribe", "-n", "2", "--"});
        all.insert(all.end(), args.begin(), args.end());
        return all;
    };
    Tool job(launcher);
    for (int signal_number : {SIGTERM, SIGINT}) {
        fs::remove(path("ck.rank-0-of-2"));
        fs::remove(path("ck.rank-1-of-2"));
        const pid_t pid = job.launch(words(), {{"OMP_NUM_THREADS", "2"}}, {});
        // Once both processes have saved work (their first, empty, saves come at once).
        auto has_work = [&](const std::string& file) {
            const auto parsed = nimparts::parse_checkpoint(read_file(file));
            const auto* saved = std::get_if<nimparts::Checkpoint>(&parsed);
            return saved != nullptr && nimparts::held_representations(*saved) > 0;
        };
        ASSERT_TRUE(nimparts::testing::eventually(
            [&] { return has_work(path("ck.rank-0-of-2")) && has_work(path("ck.rank-1-of-2")); }));
        kill(pid, signal_number);
        const Outcome stopped = job.wait_for(pid, 120);
        EXPECT_EQ(stopped.status, 128 + signal_number) << stopped.err;
        EXPECT_NE(stopped.err.find("nimparts: interrupted; "), std::string::npos) << stopped.err;
        EXPECT_FALSE(fs::exists(path("out")));
        EXPECT_TRUE(our_ranks().empty());
    }
    // Stopped while the processes start, before they can take the signal: the
    // same status.
    for (const int after_ms : {100, 300, 600}) {
        const pid_t pid = job.launch(words(), {{"OMP_NUM_THREADS", "2"}}, {});
        std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
        kill(pid, SIGTERM);
        const Outcome stopped = job.wait_for(pid, 120);
        EXPECT_EQ(stopped.status, 128 + SIGTERM) << after_ms << " ms\n" << stopped.err;
        EXPECT_TRUE(our_ranks().empty());
    }
    // A refusal passes through as it is.
    std::vector<std::string> bad = {"--oversubscribe", "-n", "2", "--", "10", "100", path("x")};
    if (geteuid() == 0) bad.insert(bad.begin(), "--allow-run-as-root");
    const Outcome refused = job.run(bad);
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_NE(refused.err.find("nimparts: PRIME must be an odd prime below 2^31, got '100'"), std::string::npos)
        << refused.err;
}

// The launcher never leaves its job behind: any signal that would end it stops
// the run (every process saves; the status is 128 + that signal), SIGPIPE is
// ignored, and killed outright it takes mpirun and the processes with it, so
// that their checkpoints are free for the next job. What it needs but cannot
// find is named, with the variable that sets it.
TEST_F(Mpi, LauncherLeavesNothingRunning) {
    const std::string launcher = (fs::path(NIMPARTS_MPI_BINARY).parent_path() / "nimparts-mpirun").string();
    std::vector<std::string> words = {"--oversubscribe", "-n", "2", "--", "--engine=passes", "--checkpoint", path("ck"),
                                      "--checkpoint-interval", "1", "60000", "1000003", path("out"), "0", "2000"};
    if (geteuid() == 0) words.insert(words.begin(), "--allow-run-as-root");
    Tool job(launcher);
    for (const int signal_number : {SIGUSR1, SIGUSR2, SIGALRM, SIGKILL}) {
        const std::string context = "signal " + std::to_string(signal_number);
        fs::remove(path("ck.rank-0-of-2"));
        fs::remove(path("ck.rank-1-of-2"));
        const pid_t pid = job.launch(words, {{"OMP_NUM_THREADS", "2"}}, {});
        // Once both processes have saved work (their first, empty, saves come
        // before they sweep).
        auto has_work = [&](const std::string& file) {
            const auto parsed = nimparts::parse_checkpoint(read_file(file));
            const auto* saved = std::get_if<nimparts::Checkpoint>(&parsed);
            return saved != nullptr && nimparts::held_representations(*saved) > 0;
        };
        ASSERT_TRUE(nimparts::testing::eventually([&] {
            return has_work(path("ck.rank-0-of-2")) && has_work(path("ck.rank-1-of-2")) && our_ranks().size() == 2;
        })) << context;
        kill(pid, signal_number);
        const Outcome stopped = job.wait_for(pid, 120);
        EXPECT_EQ(stopped.status, 128 + signal_number) << context << ": " << stopped.err;
        EXPECT_TRUE(nimparts::testing::eventually([&] { return our_ranks().empty(); }, 60)) << context;
        if (signal_number != SIGKILL) {
            EXPECT_NE(stopped.err.find("nimparts: interrupted; "), std::string::npos) << context << ": " << stopped.err;
        }
        EXPECT_FALSE(fs::exists(path("out"))) << context;
    }

    const Outcome help = job.run({"--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_TRUE(help.out.starts_with("usage: nimparts-mpirun [MPIRUN OPTION]... -- ")) << help.out;
    EXPECT_NE(help.out.find("NIMPARTS_MPI"), std::string::npos);
    struct Missing {
        std::map<std::string, std::string> env;
        std::string message;
    };
    // A PATH with what the script itself runs, and no mpirun.
    fs::create_directories(path("bin"));
    for (const char* tool : {"bash", "dirname", "seq"}) fs::create_symlink("/usr/bin/" + std::string(tool), path("bin") + "/" + tool);
    for (const Missing& c : std::vector<Missing>{
             {{{"NIMPARTS_MPI", path("typo")}}, "nimparts-mpirun: NIMPARTS_MPI=" + path("typo") + " is not an executable file\n"},
             {{{"MPIRUN", path("typo")}}, "nimparts-mpirun: MPIRUN=" + path("typo") + " is not an executable file\n"},
             {{{"PATH", path("bin")}}, "nimparts-mpirun: mpirun is not on PATH (install Open MPI, or set MPIRUN to its path)\n"},
         }) {
        const Outcome refused = job.run(words, c.env);
        EXPECT_EQ(refused.status, 2) << c.message;
        EXPECT_EQ(refused.err, c.message);
    }
    EXPECT_TRUE(our_ranks().empty());
}

// A stop that reaches the processes after the first one has committed OUT (here
// while it removes its checkpoint) changes nothing: the job reports success,
// not a stop that a job script would resubmit from nothing.
TEST_F(Mpi, StopAfterTheResultIsCommittedReportsSuccess) {
    const std::string launcher = (fs::path(NIMPARTS_MPI_BINARY).parent_path() / "nimparts-mpirun").string();
    ASSERT_EQ(nimparts_.run({"16384", "2147483647", path("whole")}).status, 0);
    std::vector<std::string> words = {"--oversubscribe", "-n", "2",
                                      "-x", std::string("LD_PRELOAD=") + NIMPARTS_FAULT_LIBRARY,
                                      "-x", "NIMPARTS_FAULT_CALL=slow-unlink",
                                      "-x", "NIMPARTS_FAULT_PATH=" + path("ck.rank-0-of-2"),
                                      "-x", "NIMPARTS_FAULT_SECONDS=3",
                                      "--", "--checkpoint", path("ck"), "16384", "2147483647", path("out")};
    if (geteuid() == 0) words.insert(words.begin(), "--allow-run-as-root");
    Tool job(launcher);
    const pid_t pid = job.launch(words, {{"OMP_NUM_THREADS", "2"}}, {});
    ASSERT_TRUE(nimparts::testing::eventually([&] { return fs::exists(path("out.json")); }));
    kill(pid, SIGTERM);
    const Outcome outcome = job.wait_for(pid, 120);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(read_file(path("out")), read_file(path("whole")));
    EXPECT_FALSE(fs::exists(path("ck.rank-0-of-2")));
    EXPECT_FALSE(fs::exists(path("ck.rank-1-of-2")));
    EXPECT_TRUE(our_ranks().empty());
}

// Processes of different speeds share the work as they go: one of one thread
// and one of seven write the file of one process, each having claimed items.
TEST_F(Mpi, ProcessesOfDifferentSpeedsClaimTheirItems) {
    ASSERT_EQ(nimparts_.run({"--engine=passes", "5000", "1000003", path("seq")}).status, 0);
    std::vector<std::string> words;
    if (geteuid() == 0) words.push_back("--allow-run-as-root");
    const std::vector<std::string> run = {"--engine=passes", "--checkpoint", path("ck"), "--checkpoint-interval", "1",
                                          "5000", "1000003", path("out")};
    words.insert(words.end(), {"--oversubscribe", "--bind-to", "none", "-np", "1", "-x", "OMP_NUM_THREADS=1",
                               NIMPARTS_MPI_BINARY});
    words.insert(words.end(), run.begin(), run.end());
    words.insert(words.end(), {":", "-np", "1", "-x", "OMP_NUM_THREADS=3", NIMPARTS_MPI_BINARY});
    words.insert(words.end(), run.begin(), run.end());
    const Outcome outcome = mpirun_.run(words);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(read_file(path("out")), read_file(path("seq")));
    EXPECT_FALSE(fs::exists(path("ck.rank-0-of-2")));
}

// An exact run over three processes claiming items, stopped in one of its
// primes, resumes (on the same number) to the table of one process.
TEST_F(Mpi, InterruptedExactRunsResumeWithClaimedItems) {
    ASSERT_EQ(nimparts_.run({"--exact", "9000", path("seq")}).status, 0);
    const std::vector<std::string> args = {"--exact", "--engine=passes", "--checkpoint", path("ck"),
                                           "--checkpoint-interval", "1", "9000", path("out")};
    const pid_t job = mpirun_.launch(mpirun_words(3, args), {{"OMP_NUM_THREADS", "2"}}, {});
    ASSERT_TRUE(nimparts::testing::eventually([&] {
        const auto parsed = nimparts::parse_checkpoint(read_file(path("ck.rank-2-of-3")));
        const auto* saved = std::get_if<nimparts::Checkpoint>(&parsed);
        return saved != nullptr && saved->finished_before >= 1;
    }));
    for (pid_t rank : our_ranks()) kill(rank, SIGTERM);
    const Outcome stopped = mpirun_.wait_for(job, 120);
    ASSERT_NE(stopped.status, 0) << "the run finished before it could be interrupted";
    // Each finished prime's tier is a result file of its own, which
    // nimparts-combine takes as that tier's sums modulo that prime; the
    // checkpoints hold only the primes in progress, none much larger than the
    // others.
    std::vector<std::string> finished;
    for (const auto& entry : fs::directory_iterator(folder_)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("ck.prime-") && !name.ends_with(".json")) finished.push_back(entry.path().string());
    }
    ASSERT_GE(finished.size(), 1u);
    // With fresh runs of the (prime, tier) pairs still to finish, as
    // --primes-for lists them, they rebuild the table.
    std::vector<std::string> parts = {"--exact", "-o", path("rebuilt")};
    Tool combine(NIMPARTS_COMBINE_BINARY);
    std::istringstream plan(combine.run({"--primes-for", "9000"}).out);
    std::string line;
    std::getline(plan, line);  // the count
    while (std::getline(plan, line)) {
        std::istringstream fields(line);
        std::string prime, kind;
        fields >> prime >> kind;
        for (std::string tier; fields >> tier;) {
            const std::string file = path("ck.prime-" + prime + ".tier-" + tier);
            if (std::find(finished.begin(), finished.end(), file) == finished.end()) {
                const std::string alone = path("alone-" + prime + "-" + tier);
                ASSERT_EQ(nimparts_.run({"--tier", tier, "9000", prime, alone}).status, 0);
                parts.push_back(alone);
            } else {
                parts.push_back(file);
            }
        }
    }
    const Outcome rebuilt = combine.run(parts);
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
    EXPECT_EQ(read_file(path("rebuilt")), read_file(path("seq")));
    std::vector<std::uintmax_t> sizes;
    for (int rank = 0; rank < 3; ++rank) sizes.push_back(fs::file_size(path("ck.rank-" + std::to_string(rank) + "-of-3")));
    EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 2 * *std::min_element(sizes.begin(), sizes.end()));
    // On two processes: they take over the three's finished primes and their part
    // of the current one.
    const Outcome resumed = mpi(2, args);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(read_file(path("out")), read_file(path("seq")));
    for (const char* file : {"ck.rank-0-of-3", "ck.rank-1-of-3", "ck.rank-2-of-3", "ck.rank-0-of-2"}) {
        EXPECT_FALSE(fs::exists(path(file))) << file;
    }
    for (const std::string& file : finished) EXPECT_FALSE(fs::exists(file)) << file;
}

// A plain run's checkpoint resumes under MPI.
TEST_F(Mpi, PlainCheckpointsResumeUnderMpi) {
    ASSERT_EQ(nimparts_.run({"--engine=exp", "20000", "1000003", path("seq")}).status, 0);
    const std::vector<std::string> args = {"--engine=passes", "--checkpoint", path("ck"), "--checkpoint-interval",
                                           "1", "20000", "1000003", path("out")};
    const pid_t pid = nimparts_.start(args, {{"OMP_NUM_THREADS", "2"}});
    ASSERT_TRUE(nimparts::testing::eventually([&] { return fs::exists(path("ck")); }));
    kill(pid, SIGTERM);
    ASSERT_EQ(nimparts_.wait(pid).status, 128 + SIGTERM);
    const Outcome resumed = mpi(3, args);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(read_file(path("out")), read_file(path("seq")));
    EXPECT_FALSE(fs::exists(path("ck")));
}

// Two jobs never take over one set of checkpoints at once: the second, on
// another number of processes, is refused while the first holds the files.
TEST_F(Mpi, TwoJobsNeverTakeOverOneSetAtOnce) {
    const std::vector<std::string> args = {"--engine=passes", "--checkpoint", path("ck"), "--checkpoint-interval",
                                           "1", "60000", "1000003", path("out"), "0", "2000"};
    const pid_t job = mpirun_.launch(mpirun_words(2, args), {{"OMP_NUM_THREADS", "1"}}, {});
    ASSERT_TRUE(nimparts::testing::eventually(
        [&] { return fs::exists(path("ck.rank-0-of-2")) && fs::exists(path("ck.rank-1-of-2")); }));
    std::vector<std::string> other = args;
    other[other.size() - 3] = path("other");  // another OUT, the same checkpoint
    const Outcome second = nimparts_.run(other);
    EXPECT_EQ(second.status, 2) << second.err;
    // Refused on the set's own lock, which the job's first process holds.
    EXPECT_NE(second.err.find("nimparts: cannot use checkpoint " + path("ck") + ": another run"), std::string::npos)
        << second.err;
    EXPECT_NE(second.err.find("is writing it"), std::string::npos) << second.err;
    for (pid_t rank : our_ranks()) kill(rank, SIGTERM);
    mpirun_.wait_for(job, 120);
    EXPECT_TRUE(fs::exists(path("ck.rank-0-of-2")));
    EXPECT_FALSE(fs::exists(path("out")));
    EXPECT_FALSE(fs::exists(path("other")));
}

// The other way round: a plain run holds the checkpoint, and a job of two
// processes naming it is refused with status 2, naming the run, before it can
// save over the run's finished primes or remove them. Held still (SIGSTOP) while
// the job tries, so the run cannot finish first; resumed afterwards, the
// interrupted run writes the file of an uninterrupted one.
TEST_F(Mpi, AJobOfAnotherCountIsRefusedWhileAPlainRunHoldsTheCheckpoint) {
    ASSERT_EQ(nimparts_.run({"--exact", "12000", path("seq")}).status, 0);
    const std::vector<std::string> args = {"--checkpoint", path("ck"), "--exact", "12000", path("out")};
    const pid_t run = nimparts_.start(args, {{"OMP_NUM_THREADS", "1"}});
    ASSERT_TRUE(nimparts::testing::eventually([&] {
        for (const auto& entry : fs::directory_iterator(folder_)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("ck.prime-") && name.ends_with(".json")) return true;
        }
        return false;
    }));
    kill(run, SIGSTOP);
    std::vector<std::string> other = args;
    other.back() = path("other");
    for (int ranks : {2, 3}) {
        const Outcome refused = mpi(ranks, other, "1");
        EXPECT_EQ(refused.status, 2) << ranks << " processes: " << refused.err;
        EXPECT_NE(refused.err.find("nimparts: cannot use checkpoint " + path("ck") + ": another run (process " +
                                   std::to_string(run) + ")"),
                  std::string::npos)
            << refused.err;
    }
    EXPECT_FALSE(fs::exists(path("other")));
    kill(run, SIGTERM);
    kill(run, SIGCONT);
    const Outcome stopped = nimparts_.wait(run);
    ASSERT_TRUE(stopped.status == 128 + SIGTERM || stopped.status == 0) << stopped.err;
    const Outcome resumed = nimparts_.run(args);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(read_file(path("out")), read_file(path("seq")));
}

// mpirun drops a signal that comes before it has started the processes, so the
// launcher sends the stop again every second until mpirun ends. Here an mpirun
// that takes two seconds to start (and drops what comes meanwhile) gets the
// stop only then: the job still ends at once with 128 + the signal, every time.
TEST_F(Mpi, LauncherSendsTheStopAgainUntilMpirunTakesIt) {
    const std::string launcher = (fs::path(NIMPARTS_MPI_BINARY).parent_path() / "nimparts-mpirun").string();
    const std::string slow = path("slow-mpirun");
    std::ofstream(slow) << "#!/bin/bash\n"
                           "trap true USR1\n"  // a handler, not SIG_IGN, which exec would keep
                           ": >\"$0.started\"\n"
                           "end=$((SECONDS + 2)); while [ $SECONDS -lt $end ]; do sleep 0.1; done\n"
                           "exec " MPIRUN_BINARY " \"$@\"\n";
    fs::permissions(slow, fs::perms::owner_all);
    std::vector<std::string> words = {"--oversubscribe", "-n", "2", "--", "--engine=passes", "--checkpoint", path("ck"),
                                      "60000", "1000003", path("out"), "0", "2000"};
    if (geteuid() == 0) words.insert(words.begin(), "--allow-run-as-root");
    Tool job(launcher);
    nimparts::testing::ChildrenGuard guard;
    const pid_t pid = guard(job.launch(words, {{"OMP_NUM_THREADS", "1"}, {"MPIRUN", slow}}, {}));
    ASSERT_TRUE(nimparts::testing::eventually([&] { return fs::exists(slow + ".started"); }));
    kill(pid, SIGTERM);
    const Outcome stopped = job.wait_for(pid, 60);
    EXPECT_EQ(stopped.status, 128 + SIGTERM) << stopped.err;
    EXPECT_TRUE(nimparts::testing::eventually([&] { return our_ranks().empty(); }, 60));
    EXPECT_FALSE(fs::exists(path("out")));
}

}  // namespace
