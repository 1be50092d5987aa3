// nimparts-mpirun, the launcher job scripts use: they see the run's own status,
// nothing is left running, a stop after OUT is committed is success, and a stop
// is sent again until mpirun takes it.
#include "mpi_fixture.hpp"

namespace {

using namespace nimparts::testing;
namespace fs = std::filesystem;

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
