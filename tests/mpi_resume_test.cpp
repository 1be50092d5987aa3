// MPI jobs and their claims: processes of different speeds claim their items,
// exact runs resume with the items claimed, plain checkpoints resume under MPI,
// and no two jobs take over one set at once.
#include "mpi_fixture.hpp"

namespace {

using namespace nimparts::testing;
namespace fs = std::filesystem;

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
    // Each finished prime's tier is a result file of its own: byte for byte the
    // file of a run of that tier alone, its manifest the same but for how it
    // ran, and nimparts-combine takes it as that tier's sums modulo that prime.
    // The checkpoints hold only the primes in progress, none much larger than
    // the others.
    std::vector<std::string> finished;
    for (const auto& entry : fs::directory_iterator(folder_)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("ck.prime-") && !name.ends_with(".json")) finished.push_back(entry.path().string());
    }
    ASSERT_GE(finished.size(), 1u);
    Tool combine(NIMPARTS_COMBINE_BINARY);
    for (const std::string& file : finished) {
        const std::string name = fs::path(file).filename().string();  // ck.prime-P.tier-T
        const std::size_t cut = name.find(".tier-");
        ASSERT_NE(cut, std::string::npos) << name;
        const std::string prime = name.substr(9, cut - 9), tier = name.substr(cut + 6);
        const std::string alone = path("alone-" + prime + "-" + tier), whole = path("whole-" + prime + "-" + tier);
        ASSERT_EQ(nimparts_.run({"--tier", tier, "9000", prime, alone}).status, 0) << name;
        EXPECT_EQ(read_file(file), read_file(alone)) << name;
        auto made = nlohmann::json::parse(read_file(file + ".json")), fresh = nlohmann::json::parse(read_file(alone + ".json"));
        for (const char* how : {"engine", "group", "threads", "ranks", "elapsed_seconds", "date"}) {
            made.erase(how);
            fresh.erase(how);
        }
        EXPECT_EQ(made, fresh) << name;
        const Outcome taken = combine.run({"--whole", "-o", whole, file});
        EXPECT_EQ(taken.status, 0) << name << ": " << taken.err;
        EXPECT_EQ(read_file(whole), read_file(alone)) << name;
    }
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

}  // namespace
