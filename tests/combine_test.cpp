// Partial runs combined by nimparts-combine, through the built binaries: split
// runs and shards add up to the full run byte for byte, ranges and shards mix,
// and a set short of the whole is named.
#include "combine_fixture.hpp"

namespace {

using namespace nimparts::testing;
namespace fs = std::filesystem;

TEST_F(Combine, ManifestDescribesTheFile) {
    run("10", "101", "full");
    run("10", "101", "part", {"1", "3"});
    const auto full = nlohmann::json::parse(read_file(path("full.json")));
    EXPECT_EQ(full["format"], "nimparts-result");
    EXPECT_EQ(full["n"], 10);
    EXPECT_EQ(full["prime"], 101);
    EXPECT_EQ(full["m"], 8);
    EXPECT_EQ(full["normalized"], true);
    EXPECT_EQ(full["lines"], 6);
    EXPECT_EQ(full["threads"], 2);
    EXPECT_EQ(full["group"], 4);  // the exponential, in groups of four (M = 8 has one, and none of eight)
    const auto part = nlohmann::json::parse(read_file(path("part.json")));
    EXPECT_EQ(part["rstart"], 1);
    EXPECT_EQ(part["rend"], 3);
    EXPECT_EQ(part["normalized"], false);
    EXPECT_NE(part["digest"], full["digest"]);
    // The largest items that ran, not those the run allows: at M = 64 two
    // shards keep groups of sixteen whole, four only groups of eight.
    for (const auto& [shard, largest] : {std::pair{"1/1", 16}, std::pair{"1/2", 16}, std::pair{"1/4", 8}}) {
        const Outcome sharded = nimparts_.run({"--group=16", "--shard", shard, "64", "193", path("shard")});
        ASSERT_EQ(sharded.status, 0) << sharded.err;
        EXPECT_EQ(nlohmann::json::parse(read_file(path("shard.json")))["group"], largest) << shard;
    }
    // Without a manifest, or with OUT not a regular file, none is written.
    const Outcome outcome = nimparts_.run({"--no-manifest", "10", "101", path("bare")});
    ASSERT_EQ(outcome.status, 0);
    EXPECT_FALSE(fs::exists(path("bare.json")));
}

TEST_F(Combine, SplitRunsEqualTheFullRun) {
    // N = 700: M = 512, 256 representations.
    run("700", "1000003", "full");
    run("700", "1000003", "a", {"0", "90"});
    run("700", "1000003", "b", {"90", "91"});
    run("700", "1000003", "c", {"91", "256"});
    const std::string expected = read_file(path("full"));
    for (const auto& order : std::vector<std::vector<std::string>>{{"a", "b", "c"}, {"c", "a", "b"}, {"b", "c", "a"}}) {
        std::vector<std::string> args = {"-o", "out"};
        args.insert(args.end(), order.begin(), order.end());
        const Outcome outcome = combine(args);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(read_file(path("out")), expected);
        EXPECT_EQ(nlohmann::json::parse(read_file(path("out.json")))["normalized"], true);
    }
    // Nested: (a + b) is a partial file of [0, 91), which then combines with c.
    ASSERT_EQ(combine({"-o", "ab", "b", "a"}).status, 0);
    const auto ab = nlohmann::json::parse(read_file(path("ab.json")));
    EXPECT_EQ(ab["rstart"], 0);
    EXPECT_EQ(ab["rend"], 91);
    EXPECT_EQ(ab["normalized"], false);
    ASSERT_EQ(combine({"-o", "nested", "c", "ab"}).status, 0);
    EXPECT_EQ(read_file(path("nested")), expected);
    // Without -o the result goes to standard output.
    const Outcome to_stdout = combine({"a", "b", "c"});
    EXPECT_EQ(to_stdout.status, 0);
    EXPECT_EQ(to_stdout.out, expected);
}

TEST_F(Combine, ShardsAndRangesMix) {
    // N = 700: M = 512, M/32 = 16 groups of sixteen; three shards of 5, 5 and 6
    // groups, each a block of [0, 16) and its translates by multiples of 16.
    run("700", "1000003", "full");
    for (const char* shard : {"1/3", "2/3", "3/3"}) {
        const Outcome outcome = nimparts_.run({"--shard", shard, "700", "1000003", path(std::string("s") + shard[0])});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        if (shard[0] == '2') {
            std::string reps;
            for (int i = 0; i < 16; ++i) {
                reps += '[';
                reps += std::to_string(5 + 16 * i);
                reps += ',';
                reps += std::to_string(10 + 16 * i);
                reps += ')';
            }
            EXPECT_TRUE(outcome.err.starts_with("N=700 M=512 reps=" + reps + " elapsed=")) << outcome.err;
        }
    }
    nlohmann::json first = nlohmann::json::array();
    for (int i = 0; i < 16; ++i) first.push_back({16 * i, 16 * i + 5});
    EXPECT_EQ(nlohmann::json::parse(read_file(path("s1.json")))["ranges"], first);
    ASSERT_EQ(combine({"-o", "out", "s3", "s1", "s2"}).status, 0);
    EXPECT_EQ(read_file(path("out")), read_file(path("full")));
    // Shard 2/3 replaced by plain ranges over the same representations.
    std::vector<std::string> inputs = {"-o", "mixed", "s1", "s3"};
    const auto manifest = nlohmann::json::parse(read_file(path("s2.json")));
    for (const auto& range : manifest["ranges"]) {
        const std::string from = std::to_string(range[0].get<int>()), to = std::to_string(range[1].get<int>());
        run("700", "1000003", "r" + from, {from, to});
        inputs.push_back("r" + from);
    }
    ASSERT_EQ(combine(inputs).status, 0);
    EXPECT_EQ(read_file(path("mixed")), read_file(path("full")));
    // Two shards make a partial file of their set, which combines further.
    ASSERT_EQ(combine({"-o", "two", "s1", "s3"}).status, 0);
    ASSERT_EQ(combine({"-o", "three", "two", "s2"}).status, 0);
    EXPECT_EQ(read_file(path("three")), read_file(path("full")));
    // A range that overlaps a shard is refused.
    run("700", "1000003", "overlap", {"160", "180"});
    const Outcome refused = combine({"-o", "bad", "s2", "overlap"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("overlap on representations [165, 170)"), std::string::npos) << refused.err;
}

// Job arrays begun with the layouts earlier releases used: pairs (shard K of S
// the K-th block [a, b) of [0, M/4) and its translate by M/4) and groups of
// eight (blocks of [0, M/16) and their seven translates by multiples of M/16).
// Shards of two layouts overlap or leave gaps, refused or named, never added
// wrongly; the ranges an old shard leaves, run as ranges, finish the table.
TEST_F(Combine, ShardsOfEarlierLayoutsFinishWithRanges) {
    run("700", "1000003", "full");
    ASSERT_EQ(nimparts_.run({"--shard", "2/3", "700", "1000003", path("new2")}).status, 0);
    struct Layout {
        const char* name;
        int block_end, step, copies;  // shard 1/3 of N = 700: [0, block_end) + i step, i < copies
    };
    for (const Layout& layout : {Layout{"pairs", 42, 128, 2}, Layout{"eights", 10, 32, 8}}) {
        SCOPED_TRACE(layout.name);
        const std::string name = layout.name;
        std::vector<std::string> old_pieces = {"-o", name + "-old1"}, rest = {"-o", name + "-done", name + "-old1"};
        for (int i = 0; i < layout.copies; ++i) {
            const int from = i * layout.step;
            run("700", "1000003", name + "-a" + std::to_string(i),
                {std::to_string(from), std::to_string(from + layout.block_end)});
            old_pieces.push_back(name + "-a" + std::to_string(i));
            run("700", "1000003", name + "-m" + std::to_string(i),
                {std::to_string(from + layout.block_end), std::to_string(from + layout.step)});
            rest.push_back(name + "-m" + std::to_string(i));
        }
        ASSERT_EQ(combine(old_pieces).status, 0);
        const Outcome overlap = combine({"-o", "bad", name + "-old1", "new2"});
        EXPECT_EQ(overlap.status, 2) << overlap.err;
        EXPECT_NE(overlap.err.find("overlap on representations"), std::string::npos) << overlap.err;
        // Without the new shards: what the old shard leaves, run as ranges.
        const Outcome again = combine(rest);
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(read_file(path(name + "-done")), read_file(path("full")));
    }
    // Without the old shard, a new one leaves gaps that combine names.
    run("700", "1000003", "low", {"0", "5"});
    const Outcome partial = combine({"-o", "part", "new2", "low"});
    ASSERT_EQ(partial.status, 0) << partial.err;
    EXPECT_NE(partial.err.find("missing"), std::string::npos) << partial.err;
}

TEST_F(Combine, ShardOperandsAreChecked) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--shard", "3/2", "700", "1000003", path("x")}, "nimparts: --shard must be K/S with 1 <= K <= S, got '3/2'\n"},
        {{"--shard=0/2", "700", "1000003", path("x")}, "nimparts: --shard must be K/S with 1 <= K <= S, got '0/2'\n"},
        {{"--shard", "two", "700", "1000003", path("x")}, "nimparts: --shard must be K/S with 1 <= K <= S, got 'two'\n"},
        {{"--shard", "1/200", "700", "1000003", path("x")},
         "nimparts: --shard 1/200 has more shards than M/4 = 128 pairs of representations\n"},
        {{"--shard", "1/2", "700", "1000003", path("x"), "0", "10"},
         "nimparts: --shard and RSTART REND cannot be given together\n"},
        {{"--shard", "1/1", "3", "101", path("x")}, "nimparts: --shard 1/1 has more shards than M/4 = 0 pairs of representations\n"},
        {{"--shard", "1/2", "700", "1000003", path("x"), "5"}, "nimparts: --shard and RSTART REND cannot be given together\n"},
        // An unset variable in a job array must not turn into the whole run.
        {{"--shard", "", "700", "1000003", path("x")}, "nimparts: --shard needs a value K/S, as in --shard 1/4\n"},
        {{"--shard=", "700", "1000003", path("x")}, "nimparts: --shard needs a value K/S, as in --shard 1/4\n"},
        {{"--shard", "1/2", "--shard", "2/2", "700", "1000003", path("x")}, "nimparts: --shard is given more than once\n"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = nimparts_.run(c.args);
        EXPECT_EQ(outcome.status, 2) << c.message;
        EXPECT_EQ(outcome.err, c.message);
        EXPECT_FALSE(fs::exists(path("x")));
    }
    // Shard 1/1 covers everything but stays undivided; combining it normalizes.
    run("100", "101", "full");
    ASSERT_EQ(nimparts_.run({"--shard", "1/1", "100", "101", path("whole")}).status, 0);
    EXPECT_EQ(nlohmann::json::parse(read_file(path("whole.json")))["normalized"], false);
    ASSERT_EQ(combine({"-o", "out", "whole"}).status, 0);
    EXPECT_EQ(read_file(path("out")), read_file(path("full")));
}

// --whole, the last step of a job array: a set that falls short of the whole
// (an array submitted short, shards of another S, a file lost) is refused with
// status 2 and the missing ranges, and nothing is written; the whole set gives
// the full run's file. Without --whole partial sets still combine, as before.
TEST_F(Combine, WholeRefusesAPartialSet) {
    ASSERT_EQ(nimparts_.run({"--exact", "2048", path("table")}).status, 0);
    run("2048", "2147483647", "full");
    for (int k = 1; k <= 3; ++k) {
        const std::string shard = std::to_string(k) + "/3";
        ASSERT_EQ(nimparts_.run({"--exact", "--shard", shard, "2048", path("part-" + std::to_string(k))}).status, 0);
        ASSERT_EQ(nimparts_.run({"--shard", shard, "2048", "2147483647", path("res-" + std::to_string(k))}).status, 0);
    }
    ASSERT_EQ(nimparts_.run({"--exact", "--shard", "4/4", "2048", path("other-s")}).status, 0);
    struct Case {
        std::vector<std::string> files;
        bool whole;
    };
    const std::vector<Case> cases = {
        {{"part-1", "part-2", "part-3"}, true},
        {{"part-1", "part-2"}, false},             // submitted short
        {{"part-1", "part-2", "other-s"}, false},  // with another S
        {{"part-2", "part-3"}, false},             // a file lost
        {{"res-1", "res-2", "res-3"}, true},
        {{"res-1", "res-3"}, false},
    };
    for (const Case& c : cases) {
        const std::string context = c.files.front() + " and " + std::to_string(c.files.size() - 1) + " more";
        std::vector<std::string> args = {"--whole", "-o", "out"};
        args.insert(args.end(), c.files.begin(), c.files.end());
        const Outcome outcome = combine(args);
        if (c.whole) {
            ASSERT_EQ(outcome.status, 0) << context << ": " << outcome.err;
            EXPECT_EQ(outcome.err.find("cover"), std::string::npos) << outcome.err;
            EXPECT_EQ(read_file(path("out")), read_file(path(c.files.front().starts_with("res") ? "full" : "table")))
                << context;
            fs::remove(path("out"));
            fs::remove(path("out.json"));
            continue;
        }
        EXPECT_EQ(outcome.status, 2) << context << ": " << outcome.err;
        EXPECT_TRUE(outcome.err.starts_with("nimparts-combine: the inputs cover ")) << context << ": " << outcome.err;
        EXPECT_NE(outcome.err.find(" of 1024 representations; missing ["), std::string::npos) << outcome.err;
        EXPECT_NE(outcome.err.find("; with --whole nothing is written until every one is there\n"), std::string::npos)
            << outcome.err;
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        EXPECT_FALSE(fs::exists(path("out"))) << context;
        EXPECT_FALSE(fs::exists(path("out.json"))) << context;
        // Without --whole the same set still combines, as an undivided file of what
        // it covers, and says what is missing.
        args.erase(args.begin());
        const Outcome partial = combine(args);
        EXPECT_EQ(partial.status, 0) << context << ": " << partial.err;
        EXPECT_EQ(partial.err.substr(0, partial.err.find("; the output")),
                  outcome.err.substr(0, outcome.err.find("; with --whole")))
            << partial.err;
        fs::remove(path("out"));
        fs::remove(path("out.json"));
    }
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--whole", "--primes-for", "600"}, {"--whole", "--check", "table", "full"}}) {
        const Outcome refused = combine(args);
        EXPECT_EQ(refused.status, 2) << args[1];
        EXPECT_NE(refused.err.find("no --whole"), std::string::npos) << refused.err;
    }
}

// The most shards the layout allows, S = M/4 (one pair each), run and combine
// to the full run; one more is refused.
TEST_F(Combine, AsManyShardsAsPairs) {
    run("64", "193", "full");
    std::vector<std::string> args = {"--whole", "-o", "out"};
    for (int k = 1; k <= 16; ++k) {
        const std::string number = std::to_string(k);
        const std::string name = std::string("s").append(number);
        ASSERT_EQ(nimparts_.run({"--shard", number + "/16", "64", "193", path(name)}).status, 0) << k;
        args.push_back(name);
    }
    const Outcome combined = combine(args);
    ASSERT_EQ(combined.status, 0) << combined.err;
    EXPECT_EQ(read_file(path("out")), read_file(path("full")));
    const Outcome refused = nimparts_.run({"--shard", "1/17", "64", "193", path("x")});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "nimparts: --shard 1/17 has more shards than M/4 = 16 pairs of representations\n");
}

}  // namespace
