// Results are never lost to what the user names: files that alias each other,
// descriptors named as OUT, closed standard streams, two runs on one OUT or one
// checkpoint, locks that are links or stalled, permissions, and names and links
// of every shape.
#include "safety_fixture.hpp"

namespace {

using namespace nimparts::testing;
namespace fs = std::filesystem;

TEST_F(Safety, FilesThatAliasAreRefusedBeforeComputing) {
    // N = 2^20 would take hours: a prompt refusal shows nothing was computed.
    std::ofstream(path("out")) << "old result\n";
    fs::create_symlink(path("out"), path("link"));
    struct Case {
        std::string checkpoint, message;
    };
    const std::vector<Case> cases = {
        {path("out"), "OUT " + path("out") + " and the checkpoint " + path("out") + " are the same file"},
        {path("out.json"), "its manifest " + path("out.json") + " and the checkpoint " + path("out.json") +
                               " are the same file"},
        {path("link"), "OUT " + path("out") + " and the checkpoint " + path("link") + " are the same file"},
        {path(".out.lock"), "the lock file " + path(".out.lock") + " and the checkpoint " + path(".out.lock") +
                                " are the same file"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = nimparts_.wait_for(
            nimparts_.start({"--checkpoint", c.checkpoint, "1048576", "1000003", path("out")}), 30);
        EXPECT_EQ(outcome.status, 2) << c.checkpoint;
        EXPECT_EQ(outcome.err, "nimparts: " + c.message + "\n");
        EXPECT_EQ(read_file(path("out")), "old result\n");
        EXPECT_EQ(listing(), (Names{"link", "out"}));
    }
    // OUT as standard output, which is the checkpoint file.
    Tool shell("/bin/sh");
    const Outcome outcome =
        shell.run({"-c", "exec \"$0\" --checkpoint \"$1\" 1048576 1000003 /dev/stdout >> \"$1\"", NIMPARTS_BINARY,
                   path("out")});
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_EQ(read_file(path("out")), "old result\n");

    // nimparts-combine: -o over an input or its manifest.
    const Names parts = make_parts();
    for (const std::string& out : {path("p1"), path("p2.json")}) {
        const std::string p1 = read_file(path("p1")), p2 = read_file(path("p2.json"));
        const Outcome combined = combine_.run({"-o", out, parts[0], parts[1]});
        EXPECT_EQ(combined.status, 2) << out;
        EXPECT_TRUE(combined.err.starts_with("nimparts-combine: -o " + out + " would overwrite the input "))
            << combined.err;
        EXPECT_EQ(read_file(path("p1")), p1);
        EXPECT_EQ(read_file(path("p2.json")), p2);
    }
}

TEST_F(Safety, DescriptorNamesAreWrittenWhereTheStreamStands) {
    const bool stray_manifest_before = fs::exists("/dev/stdout.json");
    Tool shell("/bin/sh");
    for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        std::ofstream(path("log")) << "earlier\n";
        const Outcome outcome = shell.run({"-c", "{ echo header; \"$0\" 10 101 \"$2\"; echo trailer; } >> \"$1\"",
                                           NIMPARTS_BINARY, path("log"), name});
        EXPECT_EQ(outcome.status, 0) << name << ": " << outcome.err;
        EXPECT_EQ(read_file(path("log")), std::string("earlier\nheader\n") + worked_example + "trailer\n") << name;
        EXPECT_EQ(listing(), Names{"log"}) << name;
    }
    // The process's own number in the name, as a shell's $$ gives it after exec.
    std::ofstream(path("log")) << "earlier\n";
    Outcome own = shell.run({"-c", "{ echo header; sh -c 'exec \"$0\" 10 101 /proc/$$/fd/1' \"$0\"; echo trailer; } >> \"$1\"",
                             NIMPARTS_BINARY, path("log")});
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_EQ(read_file(path("log")), std::string("earlier\nheader\n") + worked_example + "trailer\n");
    EXPECT_EQ(listing(), Names{"log"});
    // A descriptor open only for reading is no place for OUT: refused, unchanged.
    std::ofstream(path("input")) << "keep\n";
    own = shell.run({"-c", "\"$0\" 10 101 /dev/stdin < \"$1\"", NIMPARTS_BINARY, path("input")});
    EXPECT_EQ(own.status, 4);
    EXPECT_EQ(own.err, "nimparts: cannot write /dev/stdin: Bad file descriptor\n");
    EXPECT_EQ(read_file(path("input")), "keep\n");
    fs::remove(path("input"));
    const Names parts = make_parts();
    std::ofstream(path("log")) << "earlier\n";
    const Outcome combined = shell.run({"-c", "\"$0\" -o /dev/stdout \"$2\" \"$3\" >> \"$1\"",
                                        NIMPARTS_COMBINE_BINARY, path("log"), parts[0], parts[1]});
    EXPECT_EQ(combined.status, 0) << combined.err;
    EXPECT_EQ(read_file(path("log")), std::string("earlier\n") + worked_example);
    if (!stray_manifest_before) {
        EXPECT_FALSE(fs::exists("/dev/stdout.json"));
    }

    // A closed standard output is an error, not /dev/null; a closed pipe too.
    Outcome outcome = nimparts_.wait(nimparts_.launch({"10", "101", "/dev/stdout"}, {}, Launch{.closed = {1}}));
    EXPECT_EQ(outcome.status, 4);
    EXPECT_EQ(outcome.err, "nimparts: cannot write /dev/stdout: Bad file descriptor\n");
    Tool bash("/bin/bash");
    outcome = bash.run({"-c", "\"$0\" 200000 2147483647 /dev/stdout 0 1 | head -c 1 >/dev/null; exit ${PIPESTATUS[0]}",
                        NIMPARTS_BINARY});
    EXPECT_EQ(outcome.status, 4) << outcome.err;
    EXPECT_NE(outcome.err.find("nimparts: cannot write /dev/stdout: Broken pipe\n"), std::string::npos) << outcome.err;
}

TEST_F(Safety, ClosedStandardStreamsNeverReachTheResult) {
    ASSERT_EQ(nimparts_.run({"10", "101", path("clean")}).status, 0);
    const auto clean_digest = nlohmann::json::parse(read_file(path("clean.json")))["digest"];
    for (const std::vector<int>& closed : {std::vector<int>{2}, std::vector<int>{0, 1, 2}}) {
        const Outcome outcome = nimparts_.wait(nimparts_.launch({"10", "101", path("out")}, {}, Launch{.closed = closed}));
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(read_file(path("out")), worked_example);
        // Nothing else went into the file: its manifest's digest is a clean run's.
        EXPECT_EQ(nlohmann::json::parse(read_file(path("out.json")))["digest"], clean_digest);
    }
    const Names parts = make_parts();
    Outcome outcome =
        combine_.wait(combine_.launch({"-o", path("out"), parts[0], parts[1]}, {}, Launch{.closed = {2}}));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(read_file(path("out")), worked_example);
    // Output meant for a closed standard output is lost, not successful.
    outcome = combine_.wait(combine_.launch({parts[0], parts[1]}, {}, Launch{.closed = {1}}));
    EXPECT_EQ(outcome.status, 4);
    EXPECT_EQ(outcome.err, "nimparts-combine: cannot write standard output: Bad file descriptor\n");
    outcome = nimparts_.wait(nimparts_.launch({"--help"}, {}, Launch{.closed = {1}}));
    EXPECT_EQ(outcome.status, 4);
    EXPECT_EQ(outcome.err, "nimparts: cannot write standard output: Bad file descriptor\n");
}

TEST_F(Safety, SecondRunOnTheSameOutIsRefused) {
    // A stale lock left by a run killed outright, with a longer number in it than
    // the next holder's: that holder's own number replaces all of it.
    std::ofstream(path(".out.lock")) << "4294967295999\n";
    // A run of several seconds holds the lock while the second one starts.
    const pid_t first = nimparts_.start({"--engine=passes", "9000", "1000003", path("out")}, {{"OMP_NUM_THREADS", "1"}});
    // The lock file exists a moment before it is locked; its holder writes its
    // number into it once it holds it.
    ASSERT_TRUE(eventually([&] {
        return fs::exists(path(".out.lock")) && read_file(path(".out.lock")) == std::to_string(first) + "\n";
    }));
    Tool second(NIMPARTS_BINARY);
    Outcome outcome = second.run({"10", "101", path("out")});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, "nimparts: cannot write " + path("out") + ": another run (process " + std::to_string(first) +
                               ") is writing it; wait for it to finish or choose another OUT\n");
    const Names parts = make_parts();
    outcome = combine_.run({"-o", path("out"), parts[0], parts[1]});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("another run (process " + std::to_string(first) + ")"), std::string::npos)
        << outcome.err;
    EXPECT_FALSE(fs::exists(path("out")));

    // Killed outright, the first leaves its lock file, which holds nobody back.
    kill(first, SIGKILL);
    nimparts_.wait(first);
    outcome = second.run({"10", "101", path("out")});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(read_file(path("out")), worked_example);
    EXPECT_EQ(listing(), (Names{"out", "out.json", "p1", "p1.json", "p2", "p2.json"}));
}

// A run that opened the lock file while another held it, and locked it only
// after the holder had ended and removed it, holds a file no one else can see:
// it must take the lock anew on the file that is there, so that a third run
// is refused while it writes (or it is refused itself), never both running.
TEST_F(Safety, StalledLockerNeverSharesTheLock) {
    const std::vector<std::string> args = {"--engine=passes", "60000", "1000003", path("out"), "0", "2000"};
    const std::map<std::string, std::string> one_thread = {{"OMP_NUM_THREADS", "1"}};
    nimparts::testing::ChildrenGuard guard;  // declared first: it ends after every use of the runs
    const pid_t holder = guard(nimparts_.start(args, one_thread));
    ASSERT_TRUE(eventually([&] { return read_file(path(".out.lock")) == std::to_string(holder) + "\n"; }));
    auto env = fault("slow-flock", ".out.lock", "3");
    env.insert(one_thread.begin(), one_thread.end());
    Tool stalled(NIMPARTS_BINARY), third(NIMPARTS_BINARY);
    const pid_t late = guard(stalled.start(args, env));
    // The lock file as one of the late run's descriptors names it (" (deleted)"
    // once it is removed).
    auto late_holds = [&](const std::string& suffix) {
        std::error_code ignored;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(late) + "/fd", ignored)) {
            if (fs::read_symlink(fd.path(), ignored).string() == path(".out.lock") + suffix) return true;
        }
        return false;
    };
    ASSERT_TRUE(eventually([&] { return late_holds(""); }));
    kill(holder, SIGTERM);
    EXPECT_EQ(nimparts_.wait(holder).status, 128 + SIGTERM);
    // The late run's lock on the removed file ends in seconds; it then opens the
    // file anew (and stalls again before locking it).
    eventually([&] { return late_holds(""); }, 8);
    const pid_t other = guard(third.start(args, one_thread));
    // One of the two is refused at once or in seconds; then the other is stopped.
    pid_t refused = 0;
    ASSERT_TRUE(eventually(
        [&] {
            for (const pid_t pid : {late, other}) {
                siginfo_t info{};
                if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                    info.si_pid == 0) {
                    continue;  // still running
                }
                refused = pid;
                return true;
            }
            return false;
        },
        20))
        << "both runs hold the lock of OUT";
    Tool& refused_tool = refused == late ? stalled : third;
    const Outcome outcome = refused_tool.wait(refused);
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_NE(outcome.err.find("is writing it; wait for it to finish or choose another OUT"), std::string::npos)
        << outcome.err;
    const pid_t running = refused == late ? other : late;
    kill(running, SIGTERM);
    EXPECT_EQ((refused == late ? third : stalled).wait(running).status, 128 + SIGTERM);
}

// A lock file is the tool's own regular file or nothing: a link in its place
// (which would have the run write its process id into whatever it names) or
// anything else is refused, for OUT and for a checkpoint alike, and what it
// names is left as it was.
TEST_F(Safety, LockFilesAreNeverLinksOrOtherFiles) {
    std::ofstream(path("victim")) << "keep\n";
    struct Case {
        std::string lock;
        std::vector<std::string> args;
        std::string message;
    };
    const std::string link_words = " is a symbolic link, not a lock of this tool's; remove it\n";
    const std::string other_words = " is not a regular file; remove it\n";
    const std::vector<Case> cases = {
        {".out.lock", {"10", "101", path("out")}, "nimparts: cannot write " + path("out") + ": its lock file "},
        {".ck.lock", {"--checkpoint", path("ck"), "10", "101", path("out")},
         "nimparts: cannot use checkpoint " + path("ck") + ": its lock file "},
    };
    for (const auto& c : cases) {
        for (const char* kind : {"link", "dangling link", "folder", "fifo"}) {
            const std::string lock = path(c.lock);
            const std::string kind_name = kind;
            if (kind_name == "link") fs::create_symlink(path("victim"), lock);
            if (kind_name == "dangling link") fs::create_symlink(path("nowhere"), lock);
            if (kind_name == "folder") fs::create_directory(lock);
            if (kind_name == "fifo") {
                ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0);
            }
            const Outcome outcome = nimparts_.run(c.args);
            EXPECT_EQ(outcome.status, 2) << kind_name << " " << c.lock;
            EXPECT_EQ(outcome.err, c.message + lock + (kind_name.ends_with("link") ? link_words : other_words))
                << kind_name;
            EXPECT_EQ(read_file(path("victim")), "keep\n");
            EXPECT_FALSE(fs::exists(path("out")));
            EXPECT_FALSE(fs::exists(path("nowhere")));
            fs::remove(lock);
        }
    }
}

// One run at a time on a checkpoint: a second run naming it while the first
// holds it is refused and changes nothing; the first then resumes from it.
TEST_F(Safety, SecondRunOnTheSameCheckpointIsRefused) {
    const std::vector<std::string> first_args = {"--engine=passes", "--checkpoint", path("ck"), "--checkpoint-interval",
                                                 "1", "9000", "1000003", path("a")};
    const pid_t first = nimparts_.start(first_args, {{"OMP_NUM_THREADS", "1"}});
    ASSERT_TRUE(eventually([&] { return fs::exists(path("ck")); }));
    Tool second(NIMPARTS_BINARY);
    const Outcome outcome =
        second.run({"--engine=passes", "--checkpoint", path("ck"), "9000", "1000003", path("b")});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, "nimparts: cannot use checkpoint " + path("ck") + ": another run (process " +
                               std::to_string(first) + ") is writing it; wait for it to finish or choose another "
                               "checkpoint\n");
    EXPECT_FALSE(fs::exists(path("b")));
    kill(first, SIGTERM);
    EXPECT_EQ(nimparts_.wait(first).status, 128 + SIGTERM);
    EXPECT_TRUE(fs::exists(path("ck")));
    EXPECT_FALSE(fs::exists(path(".ck.lock")));
    Tool reference(NIMPARTS_BINARY);
    ASSERT_EQ(reference.run({"9000", "1000003", path("reference")}).status, 0);
    const Outcome resumed = nimparts_.run(first_args);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(read_file(path("a")), read_file(path("reference")));
    EXPECT_FALSE(fs::exists(path("ck")));
}

// What runs killed outright leave of a checkpoint's set (the temporaries of its
// saves and of its primes' files, the lock files of a consumed set) goes with
// the next run that succeeds; a lock some process holds, and every other name,
// stay.
TEST_F(Safety, SuccessfulRunsTidyWhatKilledRunsLeftOfTheirSet) {
    const Names leftovers = {".ck.A1b2C3", ".ck.prime-101.x9Y8z7", ".ck.prime-101.json.Q1w2E3",
                             ".ck.rank-1-of-3.k3J4l5", ".ck.rank-1-of-3.lock", ".ck.rank-0-of-2.lock"};
    const Names kept = {".ck.notes", ".ck.prime-7.txt.ABCDEF", ".ckx.A1b2C3", ".ck.rank-x-of-2.lock", ".out.A1b2C3",
                        ".ck.rank-1-of-2.lock", "ck.rank-9-of-3.keep"};
    for (const auto& name : leftovers) std::ofstream(path(name)) << "4242\n";
    for (const auto& name : kept) std::ofstream(path(name)) << "4242\n";
    // A lock still held (as by another process of a job, about to release it).
    const int held = ::open(path(".ck.rank-1-of-2.lock").c_str(), O_RDONLY);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const Outcome outcome = nimparts_.run({"--checkpoint", path("ck"), "10", "101", path("result")});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    ::close(held);
    Names expected = kept;
    expected.insert(expected.end(), {"result", "result.json"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listing(), expected);
    EXPECT_EQ(read_file(path("result")), worked_example);
}

TEST_F(Safety, PermissionsHoldForUnprivilegedUsers) {
    // As root (as in CI) the cases run as nobody; otherwise as the user.
    if (nimparts_.wait(nimparts_.launch({"--version"}, {}, Launch{.unprivileged = true})).status != 0) {
        GTEST_SKIP() << "the unprivileged user cannot run the binary from this build folder";
    }
    const Names parts = make_parts();
    fs::create_directories(path("closed"));
    fs::permissions(path("closed"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(path("locked")) << "keep me\n";
    fs::permissions(path("locked"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    std::ofstream(path("secret")) << "{}\n";
    fs::permissions(path("secret"), fs::perms::none);
    if (geteuid() != 0) {  // as the owner, make the folder truly closed
        fs::permissions(path("closed"), fs::perms::owner_read | fs::perms::owner_exec);
    }
    // Lock files: a link is never followed, whoever runs.
    std::ofstream(path("victim")) << "keep\n";
    fs::create_symlink(path("victim"), path(".linked.lock"));
    struct Case {
        bool combine;
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    std::vector<Case> cases = {
        {false, {"10", "101", path("locked")}, 4, "nimparts: cannot write " + path("locked") + ": Permission denied\n"},
        {false, {"10", "101", path("closed/out")}, 4,
         "nimparts: cannot write " + path("closed/out") + ": Permission denied\n"},
        {false, {"--checkpoint", path("secret"), "10", "101", path("out")}, 4,
         "nimparts: cannot write " + path("secret") + ": Permission denied\n"},
        {true, {"-o", path("locked"), parts[0], parts[1]}, 4,
         "nimparts-combine: cannot write " + path("locked") + ": Permission denied\n"},
        {true, {"-o", path("closed/out"), parts[0], parts[1]}, 4,
         "nimparts-combine: cannot write " + path("closed/out") + ": Permission denied\n"},
    };
    cases.push_back({false, {"10", "101", path("linked")}, 2,
                     "nimparts: cannot write " + path("linked") + ": its lock file " + path(".linked.lock") +
                         " is a symbolic link, not a lock of this tool's; remove it\n"});
    // Another user's lock files, which this user cannot open to write: one that
    // run of theirs still holds, and a stale one; each says which it is and whose.
    std::vector<int> held;
    if (geteuid() == 0) {
        std::ofstream(path(".stale.lock")) << "4242\n";
        std::ofstream(path(".held.lock")) << getpid() << "\n";
        std::ofstream(path(".heldck.lock")) << getpid() << "\n";
        // Made under umask 077: this user cannot even read them.
        std::ofstream(path(".privatestale.lock")) << "4242\n";
        std::ofstream(path(".private.lock")) << getpid() << "\n";
        std::ofstream(path(".privateck.lock")) << getpid() << "\n";
        for (const char* lock : {".privatestale.lock", ".private.lock", ".privateck.lock"}) {
            fs::permissions(path(lock), fs::perms::owner_read | fs::perms::owner_write);
        }
        for (const char* lock : {".held.lock", ".heldck.lock", ".private.lock", ".privateck.lock"}) {
            held.push_back(::open(path(lock).c_str(), O_RDONLY));
            ASSERT_EQ(flock(held.back(), LOCK_EX), 0) << lock;
        }
        const std::string holder = "another run (process " + std::to_string(getpid()) + " of user root, uid 0) is writing "
                                   "it; wait for it to finish or choose another ";
        cases.push_back({false, {"10", "101", path("stale")}, 4,
                         "nimparts: cannot write " + path("stale") + ": its lock file " + path(".stale.lock") +
                             " is stale (no run holds it) but belongs to user root, uid 0, so this user cannot take it "
                             "over; that user or the folder's owner must remove it\n"});
        cases.push_back({false, {"10", "101", path("held")}, 2,
                         "nimparts: cannot write " + path("held") + ": " + holder + "OUT\n"});
        cases.push_back({false, {"--checkpoint", path("heldck"), "10", "101", path("out")}, 2,
                         "nimparts: cannot use checkpoint " + path("heldck") + ": " + holder + "checkpoint\n"});
        cases.push_back({true, {"-o", path("held"), parts[0], parts[1]}, 2,
                         "nimparts-combine: cannot write " + path("held") + ": " + holder + "OUT\n"});
        cases.push_back({false, {"10", "101", path("private")}, 2,
                         "nimparts: cannot write " + path("private") + ": " + holder + "OUT\n"});
        cases.push_back({false, {"--checkpoint", path("privateck"), "10", "101", path("out")}, 2,
                         "nimparts: cannot use checkpoint " + path("privateck") + ": " + holder + "checkpoint\n"});
        cases.push_back({false, {"10", "101", path("privatestale")}, 4,
                         "nimparts: cannot write " + path("privatestale") + ": its lock file " + path(".privatestale.lock") +
                             " is stale (no run holds it) but belongs to user root, uid 0, so this user cannot take it "
                             "over; that user or the folder's owner must remove it\n"});
    }
    for (const Case& c : cases) {
        Tool& tool = c.combine ? combine_ : nimparts_;
        const Outcome outcome = tool.wait(tool.launch(c.args, {}, Launch{.unprivileged = true}));
        EXPECT_EQ(outcome.status, c.status) << c.message;
        EXPECT_EQ(outcome.err, c.message);
    }
    for (int fd : held) ::close(fd);
    EXPECT_EQ(read_file(path("victim")), "keep\n");
    for (const char* never : {"linked", "stale", "held", "heldck", "private", "privateck", "privatestale"}) {
        EXPECT_FALSE(fs::exists(path(never))) << never;
    }
    EXPECT_EQ(read_file(path("locked")), "keep me\n");
    EXPECT_FALSE(fs::exists(path("out")));
    EXPECT_TRUE(fs::is_empty(path("closed")));
}

TEST_F(Safety, NamesAndLinksOfEveryShape) {
    // Names near the file-name limit: the temporary and lock names stay short.
    const std::string long_name(250, 'n');
    Outcome outcome = nimparts_.run({"10", "101", path(long_name)});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(read_file(path(long_name)), worked_example);
    const std::string longest(255, 'l');
    outcome = nimparts_.run({"--no-manifest", "10", "101", path(longest)});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(listing(), (Names{longest, long_name, long_name + ".json"}));
    fs::remove(path(long_name));
    fs::remove(path(long_name + ".json"));
    fs::remove(path(longest));

    // A dangling link is written through: the link stays, its target appears.
    fs::create_symlink("target", path("dangling"));
    outcome = nimparts_.run({"10", "101", path("dangling")});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(fs::is_symlink(path("dangling")));
    EXPECT_EQ(read_file(path("target")), worked_example);

    // A newline or an escape in an operand cannot split or colour the message.
    outcome = nimparts_.run({"10", "101", path("no\nsuch/\033[31mout")});
    EXPECT_EQ(outcome.status, 4);
    EXPECT_EQ(outcome.err, "nimparts: cannot write " + path("no\\nsuch/\\x1b[31mout") + ": No such file or directory\n");
}

}  // namespace
