// Results are never lost when the system fails: both tools with system calls
// failing after the computation (a preloaded fault library), a file size limit,
// and signals at every stage while temporary files exist or OUT is committed.
#include "safety_fixture.hpp"

namespace {

using namespace nimparts::testing;
namespace fs = std::filesystem;

TEST_F(Safety, FailingSystemCallsLeaveEveryOldFile) {
    const Names parts = make_parts();
    const Names inputs = {"p1", "p1.json", "p2", "p2.json"};
    for (const ToolCase& tool : both_tools) {
        for (const char* call : {"write", "fsync", "close", "rename"}) {
            for (const char* file : {"result", "result.json"}) {
                const std::string context = std::string(tool.name) + " " + call + " on " + file;
                write_old_result();
                const auto env = fault(call, std::string(".") + file + ".??????");
                const Outcome outcome =
                    tool.combine ? combine_.run({"-o", path("result"), parts[0], parts[1]}, env)
                                 : nimparts_.run({"10", "101", path("result")}, env);
                EXPECT_EQ(outcome.status, 4) << context << ": " << outcome.err;
                const std::string prefix = std::string(tool.name) + ": ";
                EXPECT_EQ(lines_starting(outcome.err, prefix), 1) << context << ": " << outcome.err;
                EXPECT_NE(outcome.err.find(prefix + "cannot write " + path(file) + ": "), std::string::npos)
                    << context << ": " << outcome.err;
                // The failure is the one line: no summary of a run whose OUT was not written.
                EXPECT_EQ(outcome.err.find("elapsed="), std::string::npos) << context << ": " << outcome.err;
                expect_old_result(context);
                Names expected = inputs;
                expected.insert(expected.end(), {"result", "result.json"});
                EXPECT_EQ(listing(), expected) << context;
            }
        }
    }
}

// OUT cannot be written at the end: the finished sweep goes into the checkpoint,
// and the one line names both files and says what the checkpoint now holds.
TEST_F(Safety, FailedOutKeepsTheSweepInTheCheckpoint) {
    const std::vector<std::string> args = {"--checkpoint", path("ck"), "10", "101", path("result")};
    Outcome outcome = nimparts_.run(args, fault("write", ".result.??????"));
    EXPECT_EQ(outcome.status, 4);
    EXPECT_NE(outcome.err.find("nimparts: cannot write " + path("result") + ": Input/output error; the finished sweep "
                               "is saved in " + path("ck.prime-101") + ": run the same command again to write "
                               "it\n"),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(lines_starting(outcome.err, "nimparts: "), 1) << outcome.err;
    // The finished prime is a result file of its own, the run's lines modulo 101.
    ASSERT_EQ(read_file(path("ck.prime-101")), worked_example);
    outcome = nimparts_.run(args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(read_file(path("result")), worked_example);
    EXPECT_EQ(listing(), (Names{"result", "result.json"}));
    // Both on a failing disk: neither is kept, and the line says so of each.
    fs::remove(path("result"));
    fs::remove(path("result.json"));
    outcome = nimparts_.run(args, fault("write", ".*.??????"));
    EXPECT_EQ(outcome.status, 4);
    EXPECT_NE(outcome.err.find("nimparts: cannot write " + path("result") + ": Input/output error; the checkpoint " +
                               path("ck") + " could not be written either: Input/output error; no checkpoint was "
                               "saved\n"),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(lines_starting(outcome.err, "nimparts: "), 1) << outcome.err;
    EXPECT_EQ(listing(), Names{});
}

// An exact run whose finished primes' files cannot be written goes on with its
// checkpoint holding those primes complete; when OUT then fails too, the line
// says where the sweep is held, and the same command resumes from it.
TEST_F(Safety, FailedPrimeFilesAreNamedWithWhatIsHeld) {
    ASSERT_EQ(nimparts_.run({"--exact", "3000", path("reference")}).status, 0);
    const std::vector<std::string> args = {"--exact", "--checkpoint", path("state"), "3000", path("result")};
    const auto env = nimparts::testing::fault_environment(
        "write", path(".state.prime-*") + "|" + path(".result.??????"));
    Outcome outcome = nimparts_.run(args, env);
    EXPECT_EQ(outcome.status, 4) << outcome.err;
    EXPECT_NE(outcome.err.find("; the finished sweep is saved in the files " + path("state") +
                               ".prime-* and the checkpoint " + path("state") + ": run the same command again to "
                               "write it\n"),
              std::string::npos)
        << outcome.err;
    outcome = nimparts_.run(args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(read_file(path("result")), read_file(path("reference")));
    EXPECT_EQ(listing(), (Names{"reference", "reference.json", "result", "result.json"}));
}

// A file-size limit (ulimit -f) is a write failure like a full disk: status 4
// with one line, the finished sweep in the checkpoint where it fits (and a rerun
// writes OUT at once), and no file left behind where nothing fits.
TEST_F(Safety, FileSizeLimitIsAWriteFailure) {
    const std::vector<std::string> args = {"--checkpoint", path("ck"), "16384", "2147483647", path("result")};
    ASSERT_EQ(nimparts_.run({"16384", "2147483647", path("whole")}).status, 0);
    const std::string whole = read_file(path("whole"));
    fs::remove(path("whole"));
    fs::remove(path("whole.json"));
    // OUT is 125 kB, the checkpoint 86 kB.
    Outcome outcome = nimparts_.wait(nimparts_.launch(args, {}, Launch{.file_size = 100000}));
    EXPECT_EQ(outcome.status, 4) << outcome.err;
    EXPECT_EQ(outcome.err.substr(outcome.err.find("nimparts: ")),
              "nimparts: cannot write " + path("result") + ": File too large; the finished sweep is saved in the "
              "checkpoint " + path("ck") + ": run the same command again to write it\n");
    EXPECT_EQ(listing(), Names{"ck"});
    outcome = nimparts_.run(args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(read_file(path("result")), whole);
    EXPECT_EQ(listing(), (Names{"result", "result.json"}));
    fs::remove(path("result"));
    fs::remove(path("result.json"));
    for (const bool checkpoint : {true, false}) {
        const std::vector<std::string> run = checkpoint ? args : std::vector<std::string>(args.begin() + 2, args.end());
        outcome = nimparts_.wait(nimparts_.launch(run, {}, Launch{.file_size = 4096}));
        EXPECT_EQ(outcome.status, 4) << outcome.err;
        EXPECT_EQ(lines_starting(outcome.err, "nimparts: "), 1) << outcome.err;
        EXPECT_NE(outcome.err.find("nimparts: cannot write " + path("result") + ": File too large"), std::string::npos)
            << outcome.err;
        if (checkpoint) {
            EXPECT_NE(outcome.err.find("could not be written either: File too large"), std::string::npos) << outcome.err;
        }
        EXPECT_EQ(listing(), Names{}) << checkpoint;
    }
}

// Once OUT is committed the run has succeeded: a stop that comes while it
// tidies up (its lock, its checkpoint) leaves the status 0, not 128 + signal,
// which would have a job script run it all again.
TEST_F(Safety, StopsAfterTheResultIsCommittedChangeNothing) {
    for (const bool checkpoint : {false, true}) {
        for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) {
            const std::string context = std::string(checkpoint ? "checkpoint " : "") + std::to_string(signal_number);
            std::vector<std::string> args = {"10", "101", path("result")};
            if (checkpoint) args.insert(args.begin(), {"--checkpoint", path("ck")});
            // The last file the run removes: the checkpoint, else OUT's lock.
            const auto env = fault("slow-unlink", checkpoint ? "ck" : ".result.lock", "2");
            const pid_t pid = nimparts_.launch(args, env, {});
            ASSERT_TRUE(eventually([&] { return fs::exists(path("result.json")); })) << context;
            kill(pid, signal_number);
            const Outcome outcome = nimparts_.wait_for(pid, 30);
            EXPECT_EQ(outcome.status, 0) << context << ": " << outcome.err;
            EXPECT_EQ(read_file(path("result")), worked_example) << context;
            EXPECT_EQ(listing(), (Names{"result", "result.json"})) << context;
            fs::remove(path("result"));
            fs::remove(path("result.json"));
        }
    }
    // nimparts-combine as well, its lock's removal held back so that the stop
    // always comes after the commit.
    const Names parts = make_parts();
    for (int signal_number : {SIGTERM, SIGUSR1}) {
        const pid_t pid = combine_.launch({"-o", path("result"), parts[0], parts[1]},
                                          fault("slow-unlink", ".result.lock", "2"), {});
        ASSERT_TRUE(eventually([&] { return fs::exists(path("result.json")); })) << signal_number;
        kill(pid, signal_number);
        const Outcome outcome = combine_.wait_for(pid, 30);
        EXPECT_EQ(outcome.status, 0) << "combine " << signal_number << ": " << outcome.err;
        EXPECT_EQ(read_file(path("result")), worked_example) << signal_number;
        EXPECT_EQ(listing(), (Names{"p1", "p1.json", "p2", "p2.json", "result", "result.json"})) << signal_number;
        fs::remove(path("result"));
        fs::remove(path("result.json"));
    }
}

// A signal taken by an idle worker thread while the main thread has made a
// temporary file but not yet recorded it for the cleanup: the cleanup waits for
// the step to end, and the file goes.
TEST_F(Safety, SignalWhileATemporaryFileIsMadeRemovesIt) {
    auto env = fault("slow-mkostemp", ".result.??????", "1");
    env["OMP_NUM_THREADS"] = "4";
    write_old_result();
    const pid_t pid = nimparts_.launch({"2000", "101", path("result")}, env, {});
    ASSERT_TRUE(eventually([&] { return temporary_of("result"); }));
    kill(pid, SIGTERM);
    const Outcome outcome = nimparts_.wait_for(pid, 30);
    EXPECT_EQ(outcome.status, 128 + SIGTERM) << outcome.err;
    expect_old_result("a signal while OUT's temporary file is made");
    EXPECT_EQ(listing(), (Names{"result", "result.json"}));
}

// Exact parts are added as OUT is written: a write that fails on the way is
// reported as OUT's, not as a fault of the inputs, and the old OUT stays.
TEST_F(Safety, FailingWriteOfStreamedExactOutputIsOutsFault) {
    // 3 MB of lines each, so that the write fails while the inputs are still being read.
    ASSERT_EQ(nimparts_.run({"--exact", "40000", path("e1"), "0", "1"}).status, 0);
    ASSERT_EQ(nimparts_.run({"--exact", "40000", path("e2"), "1", "2"}).status, 0);
    write_old_result();
    const Outcome outcome = combine_.run({"-o", path("result"), path("e1"), path("e2")}, fault("write", ".result.??????"));
    EXPECT_EQ(outcome.status, 4) << outcome.err;
    EXPECT_NE(outcome.err.find("nimparts-combine: cannot write " + path("result") + ": Input/output error\n"),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(outcome.err.find("has more lines"), std::string::npos) << outcome.err;
    expect_old_result("streamed exact output");
}

TEST_F(Safety, SignalsWhileTemporaryFilesExistRemoveThem) {
    const Names parts = make_parts();
    struct Case {
        bool combine;
        const char* slowed;  // whose sync is slowed, so that the signal comes while both temporaries exist
        int signal_number;
    };
    const std::vector<Case> cases = {
        {false, "result", SIGTERM}, {false, "result", SIGINT},       {false, "result", SIGHUP},
        {false, "result.json", SIGTERM}, {true, "result", SIGTERM}, {true, "result.json", SIGHUP},
        {false, "result", SIGUSR1}, {false, "result.json", SIGUSR2}, {false, "result", SIGALRM},
        {true, "result", SIGUSR1},
    };
    for (const Case& c : cases) {
        const std::string context = std::string(c.combine ? "combine" : "nimparts") + " " + c.slowed + " signal " +
                                    std::to_string(c.signal_number);
        write_old_result();
        const auto env = fault("slow-fsync", std::string(".") + c.slowed + ".??????", "60");
        Tool& tool = c.combine ? combine_ : nimparts_;
        const pid_t pid = c.combine ? tool.launch({"-o", path("result"), parts[0], parts[1]}, env, {})
                                    : tool.launch({"10", "101", path("result")}, env, {});
        ASSERT_TRUE(eventually([&] { return temporary_of(c.slowed); })) << context;
        kill(pid, c.signal_number);
        const Outcome outcome = tool.wait_for(pid, 30);
        EXPECT_EQ(outcome.status, 128 + c.signal_number) << context << ": " << outcome.err;
        expect_old_result(context);
        EXPECT_EQ(listing(), (Names{"p1", "p1.json", "p2", "p2.json", "result", "result.json"})) << context;
    }
}

TEST_F(Safety, SignalsWhileOutIsProbedLeaveNoFile) {
    // Before computing, a file is made and removed beside OUT to see that the
    // folder takes it; a signal in between must not leave it behind.
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) {
        const auto env = fault("slow-close", ".out.*", "1");
        const pid_t pid = nimparts_.launch({"10", "101", path("out")}, env, {});
        ASSERT_TRUE(eventually([&] { return !listing().empty(); }));
        kill(pid, signal_number);
        const Outcome outcome = nimparts_.wait_for(pid, 30);
        EXPECT_EQ(outcome.status, 128 + signal_number) << outcome.err;
        EXPECT_EQ(listing(), Names{}) << signal_number;
    }
}

TEST_F(Safety, ManifestOrCheckpointFolderFailsBeforeComputing) {
    fs::create_directories(path("out.json"));
    fs::create_directories(path("ck"));
    const Names parts = make_parts();
    struct Case {
        bool combine;
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // A folder for the checkpoint is a checkpoint that is not a regular file
    // (status 2), as it is for another process's file of the set.
    const std::vector<Case> cases = {
        {false, {"1048576", "1000003", path("out")}, 4, "nimparts: cannot write " + path("out.json") + ": Is a directory\n"},
        {false, {"--checkpoint", path("ck"), "1048576", "1000003", path("other")}, 2,
         "nimparts: cannot use checkpoint " + path("ck") + ": Is a directory\n"},
        {true, {"-o", path("out"), parts[0], parts[1]}, 4,
         "nimparts-combine: cannot write " + path("out.json") + ": Is a directory\n"},
    };
    for (const Case& c : cases) {
        Tool& tool = c.combine ? combine_ : nimparts_;
        const Outcome outcome = tool.wait_for(tool.start(c.args), 30);
        EXPECT_EQ(outcome.status, c.status) << c.message;
        EXPECT_EQ(outcome.err, c.message);
        EXPECT_FALSE(fs::exists(path("out")));
        EXPECT_FALSE(fs::exists(path("other")));
    }
}

}  // namespace
