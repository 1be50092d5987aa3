// Long runs: interrupted and resumed runs (on other thread counts) end with the
// file of an uninterrupted run, finished primes are files of their own, time
// limits and signals stop the sweep with the work saved, allocation failures end
// with the memory status, and the status line appears on a terminal and never
// elsewhere.
#include "long_run_fixture.hpp"

namespace {

using namespace nimparts::testing;
namespace fs = std::filesystem;

TEST_F(LongRun, InterruptedAndResumedRunsMatchAnUninterruptedOne) {
    // The reference comes from the other engine: the same file, independently.
    ASSERT_EQ(tool_.run({"--engine=exp", "20000", "1000003", path("reference")}).status, 0);
    // The checkpoint is reached through a symbolic link, dangling at first.
    fs::create_symlink("saved", path("ck"));
    const std::vector<std::string> args = {"--engine=passes", "--checkpoint", path("ck"), "--checkpoint-interval",
                                           "1", "20000", "1000003", path("out")};
    const std::vector<const char*> threads = {"2", "3", "1", "4"};
    // SIGHUP is what a dropped ssh session sends, SIGUSR1, SIGUSR2 and SIGALRM
    // what batch systems send ahead of a job's end: saved like the others.
    const std::vector<int> signals = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM};
    int interrupted = 0;
    for (std::size_t attempt = 0;; ++attempt) {
        const char* count = threads[attempt % threads.size()];
        const std::string before = read_file(path("ck"));
        const pid_t pid = tool_.start(args, {{"OMP_NUM_THREADS", count}});
        const int signal_number = attempt < signals.size() ? signals[attempt] : 0;
        if (signal_number != 0) {
            // Once a new checkpoint is on disk (or the run is over), whatever the
            // machine's speed.
            EXPECT_TRUE(eventually([&] { return read_file(path("ck")) != before; }));
            kill(pid, signal_number);
        }
        const Outcome outcome = tool_.wait(pid);
        if (outcome.status == 0) break;
        ++interrupted;
        ASSERT_EQ(outcome.status, 128 + signal_number) << outcome.err;
        EXPECT_TRUE(outcome.err.starts_with("nimparts: interrupted; ")) << outcome.err;
        EXPECT_NE(outcome.err.find(" of 8192 representations saved in " + path("ck") +
                                   "; run the same command again to resume\n"),
                  std::string::npos)
            << outcome.err;
        EXPECT_TRUE(fs::exists(path("saved")));
        EXPECT_FALSE(fs::exists(path("out")));
        ASSERT_LT(attempt, 10u) << "the run never finished";
    }
    EXPECT_GE(interrupted, 1);
    EXPECT_EQ(read_file(path("out")), read_file(path("reference")));
    EXPECT_FALSE(fs::exists(path("saved"))) << "the checkpoint outlived the run";
    EXPECT_TRUE(fs::is_symlink(path("ck"))) << "the user's link to it was removed";
}

TEST_F(LongRun, InterruptedExactRunsResumeAcrossPrimes) {
    // The reference from the exponential over one prime; the interrupted run by
    // the passes, slow enough to be stopped in the middle of its primes.
    ASSERT_EQ(tool_.run({"--exact", "--every-prime", "9000", path("reference")}).status, 0);
    const std::vector<std::string> args = {"--exact", "--engine=passes", "--checkpoint", path("ck"),
                                           "--checkpoint-interval", "1", "9000", path("out")};
    int interrupted = 0;
    for (std::size_t attempt = 0;; ++attempt) {
        const std::string before = read_file(path("ck"));
        const pid_t pid = tool_.start(args, {{"OMP_NUM_THREADS", attempt % 2 == 0 ? "2" : "3"}});
        if (attempt < 3) {
            EXPECT_TRUE(eventually([&] { return read_file(path("ck")) != before; }));
            kill(pid, SIGTERM);
        }
        const Outcome outcome = tool_.wait(pid);
        if (outcome.status == 0) break;
        ++interrupted;
        ASSERT_EQ(outcome.status, 128 + SIGTERM) << outcome.err;
        EXPECT_NE(outcome.err.find(" representations of tier "), std::string::npos) << outcome.err;  // of prime I of P
        EXPECT_FALSE(fs::exists(path("out")));
        ASSERT_LT(attempt, 6u) << "the run never finished";
    }
    EXPECT_GE(interrupted, 1);
    EXPECT_EQ(read_file(path("out")), read_file(path("reference")));
    EXPECT_FALSE(fs::exists(path("ck")));
    // A checkpoint of an exact run is no plain run's, and the other way round.
    const pid_t pid = tool_.start(args, {{"OMP_NUM_THREADS", "2"}});
    ASSERT_TRUE(eventually([&] { return fs::exists(path("ck")); }));
    kill(pid, SIGTERM);
    ASSERT_EQ(tool_.wait(pid).status, 128 + SIGTERM);
    const Outcome refused = tool_.run({"--checkpoint", path("ck"), "9000", "1000003", path("plain")});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("belongs to another run: it is of an exact run, this run is not"), std::string::npos)
        << refused.err;
    // Nor is a checkpoint of tiers one of every prime over every
    // representation: the message says how to resume it.
    std::vector<std::string> every = args;
    every.insert(every.begin(), "--every-prime");
    const Outcome other_plan = tool_.run(every);
    EXPECT_EQ(other_plan.status, 2);
    EXPECT_NE(other_plan.err.find("this run every representation modulo every prime (--every-prime); resume it "
                                  "without --every-prime"),
              std::string::npos)
        << other_plan.err;
}

// Each prime an exact run finishes is a result file of its own beside the
// checkpoint, one for each tier of classes it sweeps: the undivided sums of the
// tier modulo that prime, as a plain run of that tier writes them. A damaged
// one, one of another run, or one missing before a later finished prime are
// refused and left as they are.
TEST_F(LongRun, FinishedPrimesAreFilesOfTheirOwn) {
    ASSERT_EQ(tool_.run({"--exact", "--every-prime", "9000", path("reference")}).status, 0);
    const auto table = nlohmann::json::parse(read_file(path("reference.json")));
    const std::uint32_t first = table["primes"][0].get<std::uint32_t>(), second = table["primes"][1].get<std::uint32_t>();
    const std::vector<std::string> args = {"--exact", "--engine=passes", "--checkpoint", path("ck"),
                                           "--checkpoint-interval", "1", "9000", path("out")};
    const pid_t pid = tool_.start(args, {{"OMP_NUM_THREADS", "2"}});
    ASSERT_TRUE(eventually([&] { return fs::exists(path("ck.prime-" + std::to_string(second) + ".tier-1.json")); }));
    kill(pid, SIGTERM);
    ASSERT_EQ(tool_.wait(pid).status, 128 + SIGTERM);
    const std::string prime_file = path("ck.prime-" + std::to_string(first) + ".tier-1");
    ASSERT_EQ(tool_.run({"--tier", "1", "9000", std::to_string(first), path("alone")}).status, 0);
    EXPECT_EQ(read_file(prime_file), read_file(path("alone")));
    const std::string kept = read_file(prime_file), kept_manifest = read_file(prime_file + ".json");

    struct Case {
        const char* what;
        std::function<void()> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a changed line", [&] { std::ofstream(prime_file, std::ios::binary) << "0 2" << kept.substr(3); },
         "the finished prime's file " + prime_file + " is damaged: " + prime_file +
             ": its bytes do not match the digest in " + prime_file + ".json; it was left as it is"},
        {"another run's",
         [&] {
             ASSERT_EQ(tool_.run({"9000", std::to_string(first), prime_file, "0", "100"}).status, 0);
         },
         "the finished prime's file " + prime_file + " belongs to another run; it was left as it is"},
        {"missing (its manifest is written last)", [&] { fs::remove(prime_file + ".json"); },
         "the finished prime " + std::to_string(first) + "'s file " + prime_file +
             " is missing; restore it, or remove every "},
    };
    for (const Case& c : cases) {
        c.change();
        const std::string before = read_file(prime_file);
        const Outcome refused = tool_.run(args);
        EXPECT_EQ(refused.status, 2) << c.what << ": " << refused.err;
        EXPECT_NE(refused.err.find(c.message), std::string::npos) << c.what << ": " << refused.err;
        EXPECT_EQ(read_file(prime_file), before) << c.what;
        EXPECT_FALSE(fs::exists(path("out")));
        std::ofstream(prime_file, std::ios::binary) << kept;
        std::ofstream(prime_file + ".json", std::ios::binary) << kept_manifest;
    }
    // A wrong residue that the file's digest fits (bad memory before it was
    // written): the tier's spare prime shows it, the run exits 1 and writes
    // nothing, and the files are kept.
    {
        const std::size_t at = kept.find("\n1000 ") + 6;
        const std::size_t end = kept.find('\n', at);
        const std::uint64_t value = std::stoull(kept.substr(at, end - at));
        const std::string wrong = kept.substr(0, at) + std::to_string((value + 1) % first) + kept.substr(end);
        auto manifest = nlohmann::json::parse(kept_manifest);
        manifest["digest"] = nimparts::digest_of(wrong);
        std::ofstream(prime_file, std::ios::binary) << wrong;
        std::ofstream(prime_file + ".json", std::ios::binary) << manifest.dump();
        const Outcome refused = tool_.run(args);
        EXPECT_EQ(refused.status, 1) << refused.err;
        EXPECT_NE(refused.err.find("line 1001 (k=1000) is out of its bound"), std::string::npos) << refused.err;
        EXPECT_FALSE(fs::exists(path("out")));
        EXPECT_EQ(read_file(prime_file), wrong);
        std::ofstream(prime_file, std::ios::binary) << kept;
        std::ofstream(prime_file + ".json", std::ios::binary) << kept_manifest;
    }
    const Outcome resumed = tool_.run(args);
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(read_file(path("out")), read_file(path("reference")));
    EXPECT_EQ(listing(), (std::vector<std::string>{"alone", "alone.json", "out", "out.json", "reference",
                                                   "reference.json"}));
}

// --time-limit: the run stops by itself before the limit, with its work saved
// and the status a scheduler requeues on (75), and the same command resumes it;
// a signal before the limit is still 128 + signal.
// A run over a range takes a finished prime's file only of its own range: one of
// another undivided range of the same N and PRIME (undivided, like the run's)
// is another run's, refused and left as it is.
TEST_F(LongRun, FinishedPrimeFileOfAnotherRangeIsRefused) {
    const std::string prime_file = path("ck.prime-1000003");
    for (const auto& [from, to] : std::vector<std::pair<const char*, const char*>>{{"100", "1400"}, {"0", "1500"},
                                                                                   {"100", "1501"}}) {
        ASSERT_EQ(tool_.run({"6000", "1000003", prime_file, from, to}).status, 0);
        const std::string before = read_file(prime_file);
        const Outcome refused = tool_.run({"--checkpoint", path("ck"), "6000", "1000003", path("out"), "100", "1500"});
        EXPECT_EQ(refused.status, 2) << from << " " << to << ": " << refused.err;
        EXPECT_EQ(refused.err, "nimparts: the finished prime's file " + prime_file +
                                   " belongs to another run; it was left as it is\n");
        EXPECT_EQ(read_file(prime_file), before);
        EXPECT_FALSE(fs::exists(path("out")));
    }
    // Its own range's file is taken as finished: the run only writes.
    ASSERT_EQ(tool_.run({"6000", "1000003", prime_file, "100", "1500"}).status, 0);
    const Outcome taken = tool_.run({"--checkpoint", path("ck"), "6000", "1000003", path("out"), "100", "1500"});
    ASSERT_EQ(taken.status, 0) << taken.err;
    ASSERT_EQ(tool_.run({"6000", "1000003", path("reference"), "100", "1500"}).status, 0);
    EXPECT_EQ(read_file(path("out")), read_file(path("reference")));
    EXPECT_FALSE(fs::exists(prime_file));
}

TEST_F(LongRun, TimeLimitStopsWithTheWorkSaved) {
    ASSERT_EQ(tool_.run({"--engine=exp", "60000", "1000003", path("reference"), "0", "2000"}).status, 0);
    const std::vector<std::string> args = {"--engine=passes", "--checkpoint", path("ck"), "--checkpoint-interval", "1",
                                           "60000", "1000003", path("out"), "0", "2000"};
    for (const char* limit : {"0:02", "0:03"}) {
        std::vector<std::string> limited = {"--time-limit", limit};
        limited.insert(limited.end(), args.begin(), args.end());
        const auto start = std::chrono::steady_clock::now();
        // The whole run takes a minute and more on two threads: only the limit ends it this soon.
        const Outcome outcome = tool_.wait_for(tool_.start(limited, {{"OMP_NUM_THREADS", "2"}}), 60);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(outcome.status, 75) << outcome.err;
        EXPECT_LT(seconds, 30) << limit;
        EXPECT_TRUE(outcome.err.starts_with("nimparts: time limit reached; ")) << outcome.err;
        EXPECT_NE(outcome.err.find(" of 2000 representations saved in " + path("ck") + "; run the same command "
                                   "again to resume\n"),
                  std::string::npos)
            << outcome.err;
        EXPECT_GT(saved_representations(path("ck")), 0) << limit;
        EXPECT_FALSE(fs::exists(path("out")));
    }
    std::vector<std::string> limited = {"--time-limit", "1-0"};
    limited.insert(limited.end(), args.begin(), args.end());
    const pid_t pid = tool_.start(limited, {{"OMP_NUM_THREADS", "2"}});
    const std::int64_t before = saved_representations(path("ck"));
    ASSERT_TRUE(eventually([&] { return saved_representations(path("ck")) != before || !fs::exists(path("ck")); }));
    kill(pid, SIGTERM);
    EXPECT_EQ(tool_.wait(pid).status, 128 + SIGTERM);
    // The rest on the faster engine: a checkpoint does not depend on it.
    std::vector<std::string> rest = args;
    rest.front() = "--engine=exp";
    const Outcome finished = tool_.run(rest);
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(read_file(path("out")), read_file(path("reference")));
}

// A limit no longer than the reserve (or than the start-up) still lets every run
// finish what it starts with: each rerun saves more, so a scheduler requeuing on
// 75 comes to the end, with the file of an uninterrupted run.
TEST_F(LongRun, ShortestTimeLimitMakesProgressOnEveryRun) {
    struct Case {
        std::vector<std::string> operands;
    };
    for (const Case& c : std::vector<Case>{{{"1200", "1000003"}}, {{"--exact", "700"}}}) {
        std::vector<std::string> whole = c.operands;
        whole.push_back(path("reference"));
        ASSERT_EQ(tool_.run(whole).status, 0);
        std::vector<std::string> args = {"--time-limit", "0:01", "--checkpoint", path("ck")};
        args.insert(args.end(), c.operands.begin(), c.operands.end());
        args.push_back(path("out"));
        const std::string context = c.operands.front();
        std::string before;
        std::int64_t saved_before = 0;
        int runs = 0;
        for (;; ++runs) {
            ASSERT_LT(runs, 1000) << context << ": the reruns never finished";
            // One thread: with two, the second can finish every item of these
            // small runs while the first is still in its first one, and the
            // limit would then never get to stop a run.
            const Outcome outcome = tool_.run(args, {{"OMP_NUM_THREADS", "1"}});
            if (outcome.status == 0) break;
            ASSERT_EQ(outcome.status, 75) << context << ": " << outcome.err;
            // What is saved (the checkpoint and the finished primes' files) grew.
            std::string now = read_file(path("ck"));
            for (const std::string& name : listing()) now += name;
            ASSERT_NE(now, before) << context << ": run " << runs << " saved nothing new: " << outcome.err;
            if (c.operands.front() != "--exact") {
                EXPECT_GT(saved_representations(path("ck")), saved_before) << context << ": run " << runs;
                saved_before = saved_representations(path("ck"));
            } else {
                // The prime it stopped in is the first neither in its file nor
                // held whole in the checkpoint (where a stop agreed at a prime's
                // end leaves it).
                const auto primes = nlohmann::json::parse(read_file(path("reference.json")))["primes"];
                const auto parsed = nimparts::parse_checkpoint(read_file(path("ck")));
                ASSERT_TRUE(std::holds_alternative<nimparts::Checkpoint>(parsed)) << context;
                const auto& saved = std::get<nimparts::Checkpoint>(parsed);
                std::size_t first = 0;
                for (; first < primes.size(); ++first) {
                    bool whole = false;
                    for (const auto& held : saved.held) {
                        whole |= held.prime_index == static_cast<std::int64_t>(first) &&
                                 nimparts::representation_total_of(held.finished) ==
                                     nimparts::representation_total_of(saved.set);
                    }
                    const std::string file = path("ck.prime-" + std::to_string(primes[first].get<std::uint32_t>()));
                    if (!whole && !fs::exists(file)) break;
                }
                const std::string named = first < primes.size() ? " of prime " + std::to_string(first + 1) + " of " +
                                                                      std::to_string(primes.size()) + " saved in "
                                                                : " of all " + std::to_string(primes.size()) + " primes saved in ";
                EXPECT_NE(outcome.err.find(named), std::string::npos)
                    << context << ": " << first << " primes done: " << outcome.err;
            }
            before = now;
        }
        EXPECT_GT(runs, 1) << context << ": the limit never stopped a run";
        EXPECT_EQ(read_file(path("out")), read_file(path("reference"))) << context;
        for (const char* name : {"out", "out.json", "reference", "reference.json"}) fs::remove(path(name));
        EXPECT_EQ(listing(), std::vector<std::string>{}) << context;
    }
}

#if defined(__SANITIZE_ADDRESS__)
TEST_F(LongRun, AllocationFailuresInTheSweepEndWithTheMemoryStatus) {
    GTEST_SKIP() << "AddressSanitizer keeps operator new for itself";
}
#else

// Memory that runs out inside the sweep's threads (every allocation of a worker
// thread fails once the first checkpoint is saved): status 3 as documented, not
// std::terminate; the work done is saved, no lock or temporary file is left,
// and the same command resumes to the file of an uninterrupted run. Run on each
// engine, whose threads allocate in different places.
TEST_F(LongRun, AllocationFailuresInTheSweepEndWithTheMemoryStatus) {
    for (const char* engine : {"--engine=exp", "--engine=passes"}) {
        const std::vector<std::string> args = {engine, "--checkpoint", path("ck"), "--checkpoint-interval", "1",
                                               "100000", "1000003", path("out"), "0", "3000"};
        std::map<std::string, std::string> env = {
            {"LD_PRELOAD", NIMPARTS_ALLOCATION_FAULT_LIBRARY}, {"NIMPARTS_FAULT_PATH", path("ck")}, {"OMP_NUM_THREADS", "3"}};
        const Outcome failed = tool_.wait_for(tool_.start(args, env), 120);
        ASSERT_EQ(failed.status, 3) << engine << ": " << failed.err;
        EXPECT_TRUE(failed.err.starts_with("nimparts: not enough memory")) << failed.err;
        EXPECT_NE(failed.err.find("; the checkpoint " + path("ck") + " holds "), std::string::npos) << failed.err;
        EXPECT_TRUE(failed.err.ends_with(": run the same command again, with fewer threads or more memory, to resume\n"))
            << failed.err;
        EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << failed.err;
        EXPECT_EQ(listing(), std::vector<std::string>{"ck"}) << engine;
        EXPECT_GT(saved_representations(path("ck")), 0) << engine;
        fs::remove(path("ck"));
    }
    // One resumed to the end, against a run never stopped.
    const std::vector<std::string> args = {"--engine=exp", "--checkpoint", path("ck"), "--checkpoint-interval", "1",
                                           "100000", "1000003", path("out"), "0", "3000"};
    const std::map<std::string, std::string> env = {
        {"LD_PRELOAD", NIMPARTS_ALLOCATION_FAULT_LIBRARY}, {"NIMPARTS_FAULT_PATH", path("ck")}, {"OMP_NUM_THREADS", "3"}};
    ASSERT_EQ(tool_.wait_for(tool_.start(args, env), 120).status, 3);
    const std::int64_t saved = saved_representations(path("ck"));
    const Outcome resumed = tool_.run(args, {{"OMP_NUM_THREADS", "2"}});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_GT(saved, 0);
    ASSERT_EQ(tool_.run({"--engine=exp", "100000", "1000003", path("reference"), "0", "3000"}).status, 0);
    EXPECT_EQ(read_file(path("out")), read_file(path("reference")));
}
#endif

TEST_F(LongRun, SignalDuringTheLastItemSavesEverything) {
    // One item of about a second on a team of two: the signal comes while it is
    // computed, after the last claim. Whichever thread holds it (the one that
    // checks for a due save, or the other, after which the round ends without
    // that check), the checkpoint then holds everything; a few runs see both.
    const std::vector<std::string> args = {"--engine=passes", "--checkpoint", path("ck"), "--checkpoint-interval",
                                           "3600", "262144", "1000003", path("out"), "0", "1"};
    ASSERT_EQ(tool_.run({"--engine=exp", "262144", "1000003", path("reference"), "0", "1"}).status, 0);
    for (int attempt = 0; attempt < 4; ++attempt) {
        const pid_t pid = tool_.start(args, {{"OMP_NUM_THREADS", "2"}});
        ASSERT_TRUE(eventually([&] { return cpu_seconds(pid) > 0.3; }));
        kill(pid, SIGTERM);
        const Outcome outcome = tool_.wait(pid);
        ASSERT_EQ(outcome.status, 128 + SIGTERM) << outcome.err;
        EXPECT_EQ(outcome.err, "nimparts: interrupted; 1 of 1 representations saved in " + path("ck") +
                                   "; run the same command again to resume\n");
        EXPECT_EQ(saved_representations(path("ck")), 1);
        const Outcome resumed = tool_.run(args);
        ASSERT_EQ(resumed.status, 0) << resumed.err;
        EXPECT_EQ(read_file(path("out")), read_file(path("reference")));
        EXPECT_FALSE(fs::exists(path("ck")));
    }
}

TEST_F(LongRun, SignalsStopTheSweepAtItsNextItem) {
    // About 90 s of work in items well under a second: told to stop, the run
    // saves and ends after the items in hand, not at the next due save or later.
    // Started with SIGHUP ignored (nohup): that stays so.
    Tool shell("/bin/sh");
    const pid_t pid = shell.start({"-c", "trap '' HUP; exec \"$0\" \"$@\"", NIMPARTS_BINARY, "--engine=passes",
                                   "--progress", "--checkpoint", path("ck"), "--checkpoint-interval", "3600", "60000",
                                   "1000003", path("out"), "0", "2000"},
                                  {{"OMP_NUM_THREADS", "2"}});
    // The status line is drawn once the sweep has finished an item.
    ASSERT_TRUE(eventually([&] { return read_file(shell.err_path()).find("representations") != std::string::npos; }));
    kill(pid, SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto signalled = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    const Outcome outcome = shell.wait(pid);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    EXPECT_EQ(outcome.status, 128 + SIGTERM) << outcome.err;
    EXPECT_NE(outcome.err.find("nimparts: interrupted; "), std::string::npos) << outcome.err;
    EXPECT_LT(seconds, 20) << "the sweep went on after the signal";
    EXPECT_GT(saved_representations(path("ck")), 0);
}

TEST_F(LongRun, StatusLineOnlyOnTerminals) {
    const std::string shown = run_on_terminal({"--engine=passes", "5000", "1000003", path("out")});
    EXPECT_NE(shown.find("representations  elapsed "), std::string::npos) << shown;
    EXPECT_NE(shown.find("engine passes"), std::string::npos) << shown;
    // Erased before the summary line, which stays the last thing printed.
    const auto summary = shown.rfind("N=5000 M=4096 reps=[0,2048) elapsed=");
    ASSERT_NE(summary, std::string::npos) << shown;
    EXPECT_EQ(shown.find('\r', summary), shown.size() - 2) << "only the terminal's line end after the summary";
    EXPECT_NE(shown.rfind("\r\033[K", summary), std::string::npos);

    // Not a terminal: the summary line alone, also with a checkpoint; --progress forces it.
    Outcome outcome = tool_.run({"--checkpoint", path("ck"), "5000", "1000003", path("out")});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(outcome.err.starts_with("N=5000 M=4096 reps=[0,2048) elapsed=")) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1);
    EXPECT_EQ(outcome.err.find('\r'), std::string::npos);
    // The last value drawn is every representation, items of every size counted
    // by what they hold (a pair as two, a group of eight as eight).
    auto last_drawn = [](const std::string& err) {
        long long finished = -1, total = -1;
        std::istringstream drawn(err);
        for (std::string line; std::getline(drawn, line, '\r');) {
            long long f = 0, t = 0;
            if (std::sscanf(line.c_str(), "%*f%% %lld/%lld representations", &f, &t) == 2) finished = f, total = t;
        }
        return std::pair{finished, total};
    };
    for (const char* group : {"--group=1", "--group=2", "--group=4", "--group=8"}) {
        outcome = tool_.run({"--progress", group, "5000", "1000003", path("out")});
        EXPECT_NE(outcome.err.find("representations  elapsed "), std::string::npos) << outcome.err;
        EXPECT_EQ(last_drawn(outcome.err), (std::pair{2048LL, 2048LL})) << group << ": " << outcome.err;
    }
    outcome = tool_.run({"--progress", "5000", "1000003", path("out"), "100", "1001"});
    EXPECT_EQ(last_drawn(outcome.err), (std::pair{901LL, 901LL})) << outcome.err;
    const std::string quiet = run_on_terminal({"--no-progress", "5000", "1000003", path("out")});
    EXPECT_EQ(quiet.find("representations"), std::string::npos) << quiet;

    // An exact run's line covers all its primes (swept as one stream): F/T with
    // T the representations of every prime (with classes, those each prime
    // sweeps: fewer), F never going back.
    for (bool every_prime : {true, false}) {
        std::vector<std::string> args = {"--progress", "--exact", "--engine=passes", "5000", path("exact")};
        if (every_prime) args.insert(args.begin(), "--every-prime");
        outcome = tool_.run(args);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        std::istringstream drawn(outcome.err);
        int lines = 0;
        long long previous = 0;
        for (std::string line; std::getline(drawn, line, '\r');) {
            long long finished = 0, total = 0, primes = 0;
            const auto at = line.find(" primes");
            if (at == std::string::npos) continue;
            ASSERT_EQ(std::sscanf(line.c_str(), "%*f%% %lld/%lld", &finished, &total), 2) << line;
            ASSERT_EQ(std::sscanf(line.c_str() + line.rfind(", ", at) + 2, "%lld primes", &primes), 1) << line;
            if (every_prime) {
                EXPECT_EQ(total, 2048 * primes) << line;
            } else {
                EXPECT_LT(total, 2048 * primes) << line;
                EXPECT_NE(line.find(" tiers"), std::string::npos) << line;
            }
            EXPECT_GE(finished, previous) << line;
            previous = finished;
            ++lines;
        }
        EXPECT_GT(lines, 0) << outcome.err;
        const auto [finished, total] = last_drawn(outcome.err);
        EXPECT_EQ(finished, total) << outcome.err;
    }
}

}  // namespace
