// What a resume makes of the files an earlier run left, case by case: sets of
// checkpoints (of one process or several, taken over once or twice, cut short
// between two saves) and finished primes' files, each with its verdict; and which
// process reads which file, so that no job waits on a file its sibling holds.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "state/resume.hpp"

namespace {

using nimparts::CheckpointName;
using nimparts::FoundCheckpoint;
using nimparts::RepRange;
using nimparts::ResumeFacts;
using nimparts::ResumePlan;

const std::string file = "/run/ck";
const std::vector<std::uint32_t> primes = {1000003, 1000033, 1000037};

std::string name_of(int count, int rank) { return nimparts::checkpoint_path_for(file, rank, count); }

// A checkpoint of a set of `count` processes, as its reader summarizes it.
FoundCheckpoint found(int count, int rank, const std::string& digest, std::int64_t prime_index,
                      std::vector<RepRange> done, std::vector<std::pair<int, int>> absorbed = {},
                      std::vector<std::string> absorbed_digests = {}) {
    FoundCheckpoint f;
    f.name = CheckpointName{count, rank, name_of(count, rank)};
    f.digest = digest;
    // A file of the prime it is in: every prime before it was finished.
    f.finished_before = prime_index;
    f.held = {{prime_index, std::move(done), {}}};
    for (std::size_t i = 0; i < absorbed.size(); ++i) {
        f.absorbed.emplace_back(nimparts::file_name_of(name_of(absorbed[i].first, absorbed[i].second)), absorbed_digests[i]);
    }
    return f;
}

// reconcile over these files of the run over 32 representations with
// `primes`: the plan, or nullopt once a refusal containing `refused` is checked
// (a verdict of the other kind fails the test).
std::optional<ResumePlan> verdict_of(const char* what, const std::vector<FoundCheckpoint>& files,
                                     const std::vector<bool>& finished, int ranks, const std::string& refused) {
    ResumeFacts facts;
    facts.file = file;
    facts.set = {{0, 32}};
    facts.primes = primes;
    facts.finished = finished;
    facts.checkpoints = files;
    facts.ranks = ranks;
    const auto verdict = nimparts::reconcile(facts);
    if (!refused.empty()) {
        if (const auto* failure = std::get_if<nimparts::Failure>(&verdict)) {
            EXPECT_NE(failure->message.find(refused), std::string::npos) << what << ": " << failure->message;
        } else {
            ADD_FAILURE() << what << ": resumed, but should have been refused";
        }
        return std::nullopt;
    }
    if (const auto* failure = std::get_if<nimparts::Failure>(&verdict)) {
        ADD_FAILURE() << what << ": " << failure->message;
        return std::nullopt;
    }
    return std::get<ResumePlan>(verdict);
}

struct Case {
    const char* what;
    std::vector<FoundCheckpoint> files;
    std::vector<bool> finished;
    int ranks;
    // The verdict: a refusal containing `refused`, or the plan below.
    std::string refused;
    std::size_t prime_index = 0;  // the prime that finished_by_all is of (the others: none)
    std::vector<bool> counted = {};
    std::vector<RepRange> finished_by_all = {};
    bool save_at_once = false;
    std::vector<std::string> leftovers = {};
};

TEST(Reconcile, EverySetOfFilesHasOneVerdict) {
    const std::vector<bool> none = {false, false, false};
    const std::vector<Case> cases = {
        {"nothing found, one process", {}, none, 1, "", 0, {}, {}, false, {}},
        {"nothing found, a job of three saves at once", {}, none, 3, "", 0, {}, {}, true, {}},
        {"the job's own files", {found(2, 0, "a", 0, {{0, 8}}), found(2, 1, "b", 0, {{8, 12}})}, none, 2, "", 0,
         {true, true}, {{0, 12}}, false, {}},
        {"a plain run's file taken over by two processes", {found(1, 0, "a", 0, {{0, 8}})}, none, 2, "", 0, {true},
         {{0, 8}}, true, {file}},
        {"two processes' files taken over by three", {found(2, 0, "a", 0, {{0, 8}}), found(2, 1, "b", 0, {{8, 12}})},
         none, 3, "", 0, {true, true}, {{0, 12}}, true, {name_of(2, 0), name_of(2, 1)}},
        // A set of two taken over by three, stopped while the old files went:
        // one of them is still there, and counts only inside the file that took it.
        {"taken over, stopped while removing",
         {found(2, 0, "a", 0, {{0, 8}}), found(3, 0, "c", 0, {{0, 8}, {20, 24}}, {{2, 0}}, {"a"}),
          found(3, 1, "d", 0, {{8, 12}}, {{2, 1}}, {"b"}), found(3, 2, "e", 0, {{12, 16}})},
         none, 3, "", 0, {false, true, true, true}, {{0, 16}, {20, 24}}, true, {name_of(2, 0)}},
        // The plain file of a run a set of two took over and has not removed yet.
        {"a plain file beside the set that took it",
         {found(1, 0, "p", 0, {{0, 4}}), found(2, 0, "a", 0, {{0, 6}}, {{1, 0}}, {"p"}), found(2, 1, "b", 0, {{6, 9}})},
         none, 2, "", 0, {false, true, true}, {{0, 9}}, true, {file}},
        // Taken over a second time while the first takeover's file is gone but its
        // own original is not: it counts in neither, for the second inherited it.
        {"taken over twice, the middle file gone",
         {found(1, 0, "p", 0, {{0, 4}}), found(3, 0, "c", 0, {{0, 6}}, {{2, 0}, {1, 0}}, {"a", "p"}),
          found(3, 1, "d", 0, {{6, 7}}), found(3, 2, "e", 0, {})},
         none, 3, "", 0, {false, true, true, true}, {{0, 7}}, true, {file}},
        // Refusals.
        {"a job's first saves cut short: the plain file it takes over is still there",
         {found(1, 0, "p", 0, {{0, 4}}), found(3, 1, "d", 0, {}), found(3, 2, "e", 0, {})}, none, 3, "", 0,
         {true, true, true}, {{0, 4}}, true, {file}},
        {"a file of a set is missing", {found(2, 1, "b", 0, {{8, 12}})}, none, 2,
         "checkpoint " + name_of(2, 0) + " is missing: it held its process's part of the run (2 processes)"},
        {"a file it took over is missing, and nothing else", {found(2, 0, "a", 0, {{0, 8}}, {{1, 0}}, {"p"}),
                                                             found(2, 1, "b", 0, {{8, 12}})},
         none, 2, "", 0, {true, true}, {{0, 12}}, false, {}},
        // The new set's files were all saved (the cleanup had begun: a file it
        // took over is gone), so the one missing was lost.
        {"a file missing once the cleanup began",
         {found(3, 0, "c", 0, {{0, 8}}, {{2, 0}}, {"a"}), found(3, 2, "e", 0, {{8, 9}})}, none, 3,
         "checkpoint " + name_of(3, 1) + " is missing"},
        {"two files hold one representation", {found(2, 0, "a", 0, {{0, 8}}), found(2, 1, "b", 0, {{7, 12}})}, none, 2,
         "hold some representations twice"},
        {"a file ahead of a prime whose file is missing", {found(2, 0, "a", 2, {{0, 8}}), found(2, 1, "b", 0, {})},
         none, 2, "the finished prime 1000003's file /run/ck.prime-1000003 is missing"},
        {"a finished prime after one whose file is missing", {}, {false, true, false}, 1,
         "the finished prime 1000003's file /run/ck.prime-1000003 is missing"},
        // The moments between two saves at a prime's end, and files of primes
        // long finished.
        // (A file's entries of a prime now in its file count for nothing.)
        {"at a prime's end, one process moved on",
         {found(2, 0, "a", 1, {}), found(2, 1, "b", 0, {{0, 32}})}, {true, false, false}, 2, "", 1, {true, true}, {},
         false, {}},
        {"a file two primes behind the others",
         {found(2, 0, "a", 2, {{0, 3}}), found(2, 1, "b", 0, {{0, 32}})}, {true, true, false}, 2, "", 2,
         {true, true}, {{0, 3}}, false, {}},
        {"a set taken over, stopped while the new files were saved",
         {found(2, 0, "a", 0, {{0, 8}}), found(2, 1, "b", 0, {{8, 12}}), found(3, 0, "c", 0, {{0, 8}}, {{2, 0}}, {"a"})},
         none, 3, "", 0, {false, true, true}, {{0, 12}}, true, {name_of(2, 0), name_of(2, 1)}},
        {"every prime finished", {found(2, 0, "a", 2, {{0, 8}}), found(1, 0, "p", 1, {})}, {true, true, true}, 2, "",
         3, {true, true}, {}, true, {file}},
    };
    for (const Case& c : cases) {
        const auto verdict = verdict_of(c.what, c.files, c.finished, c.ranks, c.refused);
        if (!verdict) continue;
        const ResumePlan& plan = *verdict;
        EXPECT_EQ(plan.counted, c.counted) << c.what;
        std::vector<std::vector<RepRange>> finished_by_all(primes.size());
        if (c.prime_index < primes.size()) finished_by_all[c.prime_index] = c.finished_by_all;
        EXPECT_EQ(plan.finished_by_all, finished_by_all) << c.what;
        EXPECT_EQ(plan.save_at_once, c.save_at_once) << c.what;
        EXPECT_EQ(plan.leftovers, c.leftovers) << c.what;
    }
}

// Primes swept as one stream: a file may hold several primes in progress, and a
// finished prime whose file could not be written, complete.
TEST(Reconcile, PrimesInProgressTogether) {
    auto held = [](int count, int rank, const std::string& digest, std::int64_t finished_before,
                   std::vector<std::pair<std::int64_t, std::vector<RepRange>>> primes_held) {
        FoundCheckpoint f;
        f.name = CheckpointName{count, rank, name_of(count, rank)};
        f.digest = digest;
        f.finished_before = finished_before;
        for (auto& [index, finished] : primes_held) f.held.push_back({index, std::move(finished), {}});
        return f;
    };
    struct StreamCase {
        const char* what;
        std::vector<FoundCheckpoint> files;
        std::vector<bool> finished;
        std::string refused;
        std::vector<std::vector<RepRange>> finished_by_all = {};
    };
    const std::vector<StreamCase> cases = {
        {"two primes in progress in two processes' files",
         {held(2, 0, "a", 0, {{0, {{0, 8}}}, {1, {{0, 4}}}}), held(2, 1, "b", 0, {{0, {{8, 30}}}})},
         {false, false, false}, "", {{{0, 30}}, {{0, 4}}, {}}},
        {"a prime held complete, its file not written, a later one finished",
         {held(1, 0, "a", 2, {{0, {{0, 32}}}, {2, {{0, 5}}}})}, {false, true, false}, "", {{{0, 32}}, {}, {{0, 5}}}},
        {"the processes' parts of a prime held complete, across their files",
         {held(2, 0, "a", 1, {{0, {{0, 20}}}}), held(2, 1, "b", 1, {{0, {{20, 32}}}, {1, {{0, 2}}}})},
         {false, false, false}, "", {{{0, 32}}, {{0, 2}}, {}}},
        {"a finished prime neither in its file nor complete",
         {held(2, 0, "a", 1, {{0, {{0, 20}}}}), held(2, 1, "b", 0, {{0, {{20, 30}}}})}, {false, false, false},
         "the finished prime 1000003's file /run/ck.prime-1000003 is missing"},
        {"a later prime held twice", {held(2, 0, "a", 0, {{1, {{0, 8}}}}), held(2, 1, "b", 0, {{1, {{4, 9}}}})},
         {false, false, false}, "hold some representations twice"},
    };
    for (const StreamCase& c : cases) {
        const auto verdict = verdict_of(c.what, c.files, c.finished, c.files.front().name.count, c.refused);
        if (verdict) {
            EXPECT_EQ(verdict->finished_by_all, c.finished_by_all) << c.what;
        }
    }
}

// Each process reads its own file, whatever else is there and in whatever
// order the names sort; the others go round the processes.
TEST(Reconcile, EveryProcessReadsItsOwnFile) {
    auto names = [](const std::vector<std::pair<int, int>>& sets) {
        std::vector<CheckpointName> list;
        for (const auto& [count, rank] : sets) list.push_back({count, rank, name_of(count, rank)});
        return list;
    };
    struct ReaderCase {
        const char* what;
        std::vector<std::pair<int, int>> files;
        int ranks;
        std::vector<int> readers;
    };
    for (const ReaderCase& c : std::vector<ReaderCase>{
             {"own files", {{2, 0}, {2, 1}}, 2, {0, 1}},
             {"a plain file before the set", {{1, 0}, {2, 0}, {2, 1}}, 2, {0, 0, 1}},
             {"an old set before the new one", {{2, 0}, {3, 0}, {3, 1}, {3, 2}}, 3, {0, 0, 1, 2}},
             {"an old set with a gap", {{2, 1}, {3, 0}, {3, 2}}, 3, {0, 0, 2}},
             {"others in turn", {{1, 0}, {2, 0}, {2, 1}, {4, 0}, {4, 1}}, 3, {0, 1, 2, 0, 1}},
             {"one process reads all", {{2, 0}, {2, 1}, {3, 0}}, 1, {0, 0, 0}},
             // FILE's lock is the first process's for the whole job.
             {"a plain file listed late", {{2, 0}, {2, 1}, {1, 0}, {4, 0}}, 3, {0, 1, 0, 1}},
         }) {
        EXPECT_EQ(nimparts::readers_of(names(c.files), file, c.ranks), c.readers) << c.what;
    }
}

// The line a stopped run ends with counts a prime held whole in the checkpoint
// (as a stop agreed at that prime's end leaves it) as done, like one in its
// file, and names the first prime not complete, or says that all are.
TEST(StoppedRun, SavedProgressCountsPrimesHeldWholeAsDone) {
    using nimparts::PrimeHeld;
    struct Case {
        const char* what;
        std::int64_t finished_before;
        std::vector<PrimeHeld> held;
        std::size_t primes;
        bool exact;
        std::string expected;
    };
    const std::vector<nimparts::RepRange> set = {{0, 100}, {200, 300}};  // 200 representations
    const std::vector<nimparts::RepRange> part = {{0, 7}};
    const std::vector<Case> cases = {
        {"in the middle of a prime", 2, {{2, part, {}}}, 4, true, "7 of 200 representations of prime 3 of 4"},
        {"nothing of the next prime yet", 2, {}, 4, true, "0 of 200 representations of prime 3 of 4"},
        {"a prime held whole", 1, {{1, set, {}}}, 3, true, "0 of 200 representations of prime 3 of 3"},
        {"a prime held whole, the next begun", 1, {{1, set, {}}, {2, part, {}}}, 4, true,
         "7 of 200 representations of prime 3 of 4"},
        {"two primes held whole", 0, {{0, set, {}}, {1, set, {}}, {2, part, {}}}, 3, true,
         "7 of 200 representations of prime 3 of 3"},
        {"the last prime held whole", 2, {{2, set, {}}}, 3, true, "every representation of all 3 primes"},
        {"an exact run's one prime held whole", 0, {{0, set, {}}}, 1, true, "every representation of the one prime"},
        {"a plain run's prime held whole", 0, {{0, set, {}}}, 1, false, "200 of 200 representations"},
        {"a plain run's prime begun", 0, {{0, part, {}}}, 1, false, "7 of 200 representations"},
    };
    for (const Case& c : cases) {
        nimparts::Checkpoint saved;
        saved.set = set;
        saved.primes.assign(c.primes, 1000003u);
        saved.finished_before = c.finished_before;
        saved.held = c.held;
        EXPECT_EQ(nimparts::saved_progress(saved, c.exact), c.expected) << c.what;
    }
}

}  // namespace
