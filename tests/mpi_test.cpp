// nimparts-mpi against nimparts: the same files from 1, 2 and 3 processes, for
// full runs, partial ranges and shards, and the same refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tool_runner.hpp"

namespace {

namespace fs = std::filesystem;
using nimparts::testing::Outcome;
using nimparts::testing::read_file;
using nimparts::testing::Tool;

class Mpi : public nimparts::testing::FolderTest {
protected:
    Outcome mpi(int ranks, const std::vector<std::string>& args) {
        std::vector<std::string> words;
        if (geteuid() == 0) words.push_back("--allow-run-as-root");
        words.insert(words.end(), {"--oversubscribe", "-n", std::to_string(ranks), NIMPARTS_MPI_BINARY});
        words.insert(words.end(), args.begin(), args.end());
        return mpirun_.run(words, {{"OMP_NUM_THREADS", "2"}});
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
        for (int ranks : {1, 2, 3}) {
            const Outcome outcome = mpi(ranks, args_for(path("par")));
            ASSERT_EQ(outcome.status, 0) << outcome.err;
            EXPECT_EQ(read_file(path("par")), expected) << ranks << " ranks, N " << run.operands[0];
            EXPECT_TRUE(outcome.err.starts_with(summary)) << outcome.err;
            const auto manifest = nlohmann::json::parse(read_file(path("par.json")));
            if (ranks > 1) {
                EXPECT_EQ(manifest["ranks"], ranks);
            }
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

}  // namespace
