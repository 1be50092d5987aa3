// Manifests and nimparts-combine, through the built binaries: split runs combine
// to the full run byte for byte, several primes rebuild the exact counts of an
// independent big-integer enumeration, and every inconsistency is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "brute_force.hpp"
#include "io/manifest.hpp"
#include "tool_runner.hpp"

namespace {

namespace fs = std::filesystem;
using nimparts::testing::Outcome;
using nimparts::testing::read_file;
using nimparts::testing::Tool;

using nimparts::testing::exact_table;

class Combine : public nimparts::testing::FolderTest {
protected:
    // nimparts N PRIME path(name) [range...], which must succeed.
    void run(const std::string& n, const std::string& prime, const std::string& name,
             const std::vector<std::string>& range = {}) {
        std::vector<std::string> args = {n, prime, path(name)};
        args.insert(args.end(), range.begin(), range.end());
        const Outcome outcome = nimparts_.run(args, {{"OMP_NUM_THREADS", "2"}});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
    }

    Outcome combine(std::vector<std::string> args) {
        for (auto& arg : args) {
            if (!arg.empty() && arg[0] != '-' && !arg.starts_with("/")) arg = path(arg);
        }
        return combine_.run(args);
    }

    Tool nimparts_{NIMPARTS_BINARY};
    Tool combine_{NIMPARTS_COMBINE_BINARY};
};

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

TEST_F(Combine, SeveralPrimesGiveExactCounts) {
    // Values up to the partitions of 600 need 79 bits (p(600) < 2^79): three
    // 31-bit primes.
    const std::vector<std::string> primes = {"2147483647", "2147483629", "2147483587"};
    for (const auto& prime : primes) run("600", prime, "p" + prime);
    std::vector<std::string> args = {"--exact", "-o", "exact"};
    for (const auto& prime : primes) args.push_back("p" + prime);
    const Outcome outcome = combine(args);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(read_file(path("exact")), exact_table(600));

    // Two are too few, and the message names what to add.
    args.pop_back();
    const Outcome short_of_primes = combine(args);
    EXPECT_EQ(short_of_primes.status, 2);
    EXPECT_NE(short_of_primes.err.find("too few primes"), std::string::npos) << short_of_primes.err;
    EXPECT_NE(short_of_primes.err.find("add 1 more 31-bit prime, e.g. 2147483587"), std::string::npos)
        << short_of_primes.err;

}

TEST_F(Combine, PlannedPrimesRunFastestAndCertify) {
    // For N = 600 the exponential's longest transform has 2^7 points: the plan
    // takes the largest primes p = c 2^7 + 1, which auto runs with exp1.
    const Outcome plan = combine_.run({"--primes-for", "600"});
    ASSERT_EQ(plan.status, 0) << plan.err;
    std::istringstream lines(plan.out);
    std::size_t count = 0;
    lines >> count;
    std::vector<std::string> args = {"--exact", "-o", "exact"};
    std::uint64_t previous = std::uint64_t{1} << 31;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t prime = 0;
        std::string kind;
        ASSERT_TRUE(lines >> prime >> kind);
        EXPECT_EQ(kind, "exp1");
        EXPECT_EQ(prime % 128, 1u);
        EXPECT_LT(prime, previous);  // distinct, largest first
        previous = prime;
        std::string name = "q";
        name += std::to_string(prime);
        run("600", std::to_string(prime), name);
        EXPECT_EQ(nlohmann::json::parse(read_file(path(name) + ".json"))["engine"], "exp1");
        args.push_back(name);
    }
    EXPECT_EQ(count, 3u);
    const Outcome outcome = combine(args);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(read_file(path("exact")), exact_table(600));
    // Beyond the exponential's length (N + 1 > 2^26) only the passes run: the
    // plan names them; just below it, the exponentials.
    for (const auto& [n, passes] : std::vector<std::pair<const char*, bool>>{
             {"67108863", false}, {"67108864", true}, {"1073741823", true}}) {
        const Outcome large = combine_.run({"--primes-for", n});
        ASSERT_EQ(large.status, 0) << large.err;
        std::istringstream listed(large.out);
        std::size_t primes = 0;
        listed >> primes;
        std::uint64_t prime = 0;
        std::string kind;
        // The transform length exp1 needs at this N, as nimparts itself states it.
        const Outcome refused = nimparts_.run({"--engine=exp1", "--no-manifest", n, "2147483647", "/dev/null"});
        const auto power_at = refused.err.find("divisible by 2^");
        const std::uint64_t length = power_at == std::string::npos
                                         ? 0
                                         : std::uint64_t{1} << std::stoi(refused.err.substr(power_at + 15));
        std::set<std::uint64_t> seen;
        std::size_t read = 0;
        while (listed >> prime >> kind) {
            ++read;
            EXPECT_EQ(kind == "passes", passes) << n << " " << prime << " " << kind;
            EXPECT_TRUE(seen.insert(prime).second) << n << ": " << prime << " twice";
            EXPECT_TRUE(prime > 2 && prime < (std::uint64_t{1} << 31)) << prime;
            for (std::uint64_t d = 2; d * d <= prime; ++d) ASSERT_NE(prime % d, 0u) << prime << " is not prime";
            if (kind == "exp1") {
                ASSERT_NE(length, 0u) << refused.err;
                EXPECT_EQ((prime - 1) % length, 0u) << n << ": " << prime << " cannot carry exp1's transforms";
            }
        }
        EXPECT_EQ(read, primes) << n << ": the count and the listing differ";
    }
    // An odd N has the table of N - 1: the same plan.
    for (const char* odd : {"601", "4097", "67108863"}) {
        const std::string even = std::to_string(std::stoll(odd) - 1);
        EXPECT_EQ(combine_.run({"--primes-for", odd}).out, combine_.run({"--primes-for", even}).out) << odd;
    }
}

// The first `lines` lines of a table for totals up to a larger bound.
std::string leading_lines(const std::string& table, std::size_t lines) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < lines; ++i) at = table.find('\n', at) + 1;
    return table.substr(0, at);
}

TEST_F(Combine, ExactRunsMatchTheEnumeration) {
    const std::string table = exact_table(300);
    std::vector<int> sizes;
    for (int n = 2; n <= 40; ++n) sizes.push_back(n);
    for (int n : {63, 64, 100, 127, 128, 255, 256, 300}) sizes.push_back(n);
    for (int n : sizes) {
        const Outcome outcome = nimparts_.run({"--exact", std::to_string(n), path("exact")});
        ASSERT_EQ(outcome.status, 0) << n << ": " << outcome.err;
        EXPECT_EQ(read_file(path("exact")), leading_lines(table, static_cast<std::size_t>(n / 2 + 1))) << "N=" << n;
    }
    const auto manifest = nlohmann::json::parse(read_file(path("exact.json")));
    EXPECT_EQ(manifest["exact"], true);
    EXPECT_EQ(manifest["normalized"], true);
    EXPECT_FALSE(manifest.contains("prime"));
    EXPECT_EQ(manifest["primes"].size(), 3u);  // two for p(300) < 2^54, and one spare
}

TEST_F(Combine, ExactPartsAddUpToTheExactRun) {
    // N = 700: M = 512, 256 representations; shards and ranges, pairs cut or not.
    ASSERT_EQ(nimparts_.run({"--exact", "700", path("full")}).status, 0);
    for (const char* shard : {"1/3", "2/3", "3/3"}) {
        ASSERT_EQ(nimparts_.run({"--exact", "--shard", shard, "700", path(std::string("s") + shard[0])}).status, 0);
    }
    ASSERT_EQ(nimparts_.run({"--exact", "700", path("low"), "0", "91"}).status, 0);
    ASSERT_EQ(nimparts_.run({"--exact", "700", path("high"), "91"}).status, 0);
    // Undivided sums may be negative: F_1 for N = 10 has -1 at x^8.
    ASSERT_EQ(nimparts_.run({"--exact", "10", path("one"), "1", "2"}).status, 0);
    EXPECT_EQ(read_file(path("one")), "0 1\n1 0\n2 1\n3 1\n4 -1\n5 4\n");
    for (const auto& parts : std::vector<std::vector<std::string>>{{"s3", "s1", "s2"}, {"high", "low"}}) {
        std::vector<std::string> args = {"-o", "out"};
        args.insert(args.end(), parts.begin(), parts.end());
        const Outcome outcome = combine(args);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(read_file(path("out")), read_file(path("full")));
        const auto manifest = nlohmann::json::parse(read_file(path("out.json")));
        EXPECT_EQ(manifest["exact"], true);
        EXPECT_EQ(manifest["normalized"], true);
    }
    // Parts rebuilt from different primes (as by different releases) are exact
    // all the same; the combined manifest lists every prime they came from.
    {
        auto relabelled = nlohmann::json::parse(read_file(path("low.json")));
        const auto primes = relabelled["primes"];
        relabelled["primes"] = nlohmann::json::array({2147483647u, primes[0], 2147483629u});
        std::ofstream(path("low.json")) << relabelled.dump();
        ASSERT_EQ(combine({"-o", "mixed", "high", "low"}).status, 0);
        EXPECT_EQ(read_file(path("mixed")), read_file(path("full")));
        auto expected = primes;
        expected.push_back(2147483647u);
        expected.push_back(2147483629u);
        EXPECT_EQ(nlohmann::json::parse(read_file(path("mixed.json")))["primes"], expected);
    }
    // Exact and modular files never mix, nor go into --exact again.
    run("700", "1000003", "modular", {"0", "91"});
    Outcome refused = combine({"-o", "out2", "modular", "high"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("mix exact values and residues"), std::string::npos) << refused.err;
    refused = combine({"--exact", "-o", "out2", "full"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("holds exact values already"), std::string::npos) << refused.err;
    // A part relabelled as another set gives sums that M/2 does not divide.
    auto manifest = nlohmann::json::parse(read_file(path("low.json")));
    manifest["ranges"] = nlohmann::json::parse("[[91, 182]]");
    manifest["rstart"] = 91;
    manifest["rend"] = 182;
    std::ofstream(path("low.json")) << manifest.dump();
    ASSERT_EQ(nimparts_.run({"--exact", "700", path("rest"), "182"}).status, 0);
    ASSERT_EQ(nimparts_.run({"--exact", "700", path("first"), "0", "91"}).status, 0);
    refused = combine({"-o", "out2", "first", "low", "rest"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("is not divisible by M/2 = 256; one of the inputs is wrong"), std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(path("out2")));
}

TEST_F(Combine, ExactRunAgreesWithPrimeByPrimeRuns) {
    const Outcome plan = combine_.run({"--primes-for", "2000"});
    ASSERT_EQ(plan.status, 0);
    std::istringstream lines(plan.out);
    std::size_t count = 0;
    lines >> count;
    std::vector<std::string> args = {"--exact", "-o", "by-primes"};
    for (std::size_t i = 0; i < count; ++i) {
        std::string prime, kind;
        lines >> prime >> kind;
        std::string name = "p";
        name += prime;
        run("2000", prime, name);
        args.push_back(name);
    }
    ASSERT_EQ(combine(args).status, 0);
    const Outcome outcome = nimparts_.run({"--exact", "2000", path("exact")}, {{"OMP_NUM_THREADS", "3"}});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(read_file(path("exact")), read_file(path("by-primes")));

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--exact", "10"}, "usage --exact N OUT [RSTART REND]\n"},
        {{"--exact", "--engine=exp1", "100000", path("x"), "0", "1"}, ""},  // the plan's primes all carry exp1
    };
    for (const auto& c : cases) {
        const Outcome refused = nimparts_.run(c.args);
        if (c.message.empty()) {
            EXPECT_EQ(refused.status, 0) << refused.err;
            continue;
        }
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.err, c.message);
    }
}

// From N = 2048 on, an exact run sweeps tiers of classes of representations,
// each modulo only the primes its proven bound needs: its tables, full, of a
// range or of shards (each shard planning its own tiers), are byte for byte
// those of every prime over every representation, and so is the table rebuilt
// from one run for each prime and tier, as --primes-for lists them.
TEST_F(Combine, TablesByClassesAreTheTablesOfEveryPrime) {
    for (const char* n : {"2048", "2049", "3001", "4096"}) {
        ASSERT_EQ(nimparts_.run({"--exact", n, path("classes")}).status, 0) << n;
        ASSERT_EQ(nimparts_.run({"--exact", "--every-prime", n, path("every")}).status, 0) << n;
        EXPECT_EQ(read_file(path("classes")), read_file(path("every"))) << "N=" << n;
        const auto classes = nlohmann::json::parse(read_file(path("classes.json")));
        const auto every = nlohmann::json::parse(read_file(path("every.json")));
        EXPECT_EQ(classes["normalized"], true) << n;
        EXPECT_GE(classes["primes"].size(), every["primes"].size()) << n;  // more, each swept over fewer
    }
    for (const auto& range : std::vector<std::vector<std::string>>{{"0", "700"}, {"700", "2048"}}) {
        std::vector<std::string> args = {"--exact", "4096", path("classes"), range[0], range[1]};
        ASSERT_EQ(nimparts_.run(args).status, 0);
        args.insert(args.begin(), "--every-prime");
        args[3] = path("every");
        ASSERT_EQ(nimparts_.run(args).status, 0);
        EXPECT_EQ(read_file(path("classes")), read_file(path("every"))) << range[0];
        fs::rename(path("classes"), path("range" + range[0]));
        fs::rename(path("classes.json"), path("range" + range[0] + ".json"));
    }
    ASSERT_EQ(nimparts_.run({"--exact", "4096", path("full")}).status, 0);
    std::vector<std::string> shards = {"-o", "sharded"};
    for (const char* shard : {"1/3", "2/3", "3/3"}) {
        const std::string name = std::string("s") + shard[0];
        ASSERT_EQ(nimparts_.run({"--exact", "--shard", shard, "4096", path(name)}).status, 0);
        shards.push_back(name);
    }
    // Every part sweeps the whole table's tiers and primes, so that the parts'
    // files of each prime and tier add up.
    const auto full_manifest = nlohmann::json::parse(read_file(path("full.json")));
    for (const char* part : {"s1.json", "range700.json"}) {
        EXPECT_EQ(nlohmann::json::parse(read_file(path(part)))["primes"], full_manifest["primes"]) << part;
    }
    for (const auto& parts : {shards, std::vector<std::string>{"-o", "ranged", "range0", "range700"}}) {
        const Outcome outcome = combine(parts);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(read_file(path(parts[1])), read_file(path("full"))) << parts[1];
    }

    // Prime by prime: each listed prime's tiers, one run each.
    ASSERT_EQ(nimparts_.run({"--exact", "2048", path("full")}).status, 0);
    const Outcome plan = combine_.run({"--primes-for", "2048"});
    ASSERT_EQ(plan.status, 0);
    EXPECT_NE(plan.err.find(" tiers of classes of representations"), std::string::npos) << plan.err;
    std::istringstream lines(plan.out);
    std::string line;
    std::getline(lines, line);
    const std::size_t count = std::stoul(line);
    std::vector<std::string> args = {"--exact", "-o", "by-tiers"};
    std::size_t listed = 0;
    std::string first_tier_file;
    std::vector<std::string> first_tier;
    for (; std::getline(lines, line); ++listed) {
        std::istringstream fields(line);
        std::string prime, kind;
        fields >> prime >> kind;
        for (std::string tier; fields >> tier;) {
            const std::string name = "p" + prime + "-" + tier;
            const Outcome outcome = nimparts_.run({"--tier", tier, "2048", prime, path(name)});
            ASSERT_EQ(outcome.status, 0) << outcome.err;
            args.push_back(name);
            if (first_tier_file.empty()) first_tier_file = name;
            if (tier == "1") first_tier.push_back(name);
        }
    }
    EXPECT_EQ(listed, count);
    Outcome outcome = combine(args);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(read_file(path("by-tiers")), read_file(path("full")));
    const auto tier_manifest = nlohmann::json::parse(read_file(path(first_tier_file + ".json")));
    EXPECT_EQ(tier_manifest["normalized"], false);
    EXPECT_EQ(tier_manifest["tier"], 1);
    EXPECT_FALSE(tier_manifest["classes"].empty());

    // A tier's shards (of the whole table's tier, whatever share a run takes)
    // add up to its file over every representation, still undivided.
    {
        const std::string prime = first_tier_file.substr(1, first_tier_file.find('-') - 1);
        for (const char* shard : {"1/2", "2/2"}) {
            const Outcome part = nimparts_.run({"--tier", "1", "--shard", shard, "2048", prime, path(std::string("t") + shard[0])});
            ASSERT_EQ(part.status, 0) << part.err;
        }
        outcome = combine({"--whole", "-o", "tier-whole", "t1", "t2"});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(read_file(path("tier-whole")), read_file(path(first_tier_file)));
        const auto whole = nlohmann::json::parse(read_file(path("tier-whole.json")));
        EXPECT_EQ(whole["normalized"], false);
        EXPECT_EQ(whole["tier"], 1);
        EXPECT_EQ(whole["classes"], tier_manifest["classes"]);
    }

    // A tier short of primes, two tiers' files added as residues, a tier's
    // mixed with a full run's, or relabelled as another tier: refused, nothing
    // written.
    // (Its spare prime is not needed to rebuild it: two of its primes are.)
    std::vector<std::string> short_of_two(args.begin(), args.end());
    for (std::size_t i = 1; i <= 2; ++i) {
        short_of_two.erase(std::find(short_of_two.begin(), short_of_two.end(), first_tier[first_tier.size() - i]));
    }
    outcome = combine(short_of_two);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("too few primes for tier "), std::string::npos) << outcome.err;
    const std::string second_tier_file = first_tier_file.substr(0, first_tier_file.rfind('-')) + "-2";
    outcome = combine({"-o", "added", first_tier_file, second_tier_file});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("hold the sums of different tiers"), std::string::npos) << outcome.err;
    run("2048", "1000003", "plain");
    outcome = combine({"--exact", "-o", "mixed", first_tier_file, "plain"});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("mix the sums of a tier of classes and a full run's counts"), std::string::npos)
        << outcome.err;
    auto relabelled = tier_manifest;
    relabelled["tier"] = 2;
    std::ofstream(path(first_tier_file + ".json")) << relabelled.dump();
    outcome = combine(args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("of other classes than this release's plan"), std::string::npos) << outcome.err;
    for (const char* name : {"added", "mixed"}) EXPECT_FALSE(fs::exists(path(name))) << name;
}

TEST_F(Combine, WrongValuesAreCaughtByTheBound) {
    // With room to spare, a result of another N's counts cannot pass as exact:
    // here one prime's file is replaced by a consistent but wrong one.
    run("40", "2147483647", "good");
    run("40", "2147483629", "other");
    // A run over a sub-range, relabelled as normalized, yields wrong residues.
    run("40", "2147483587", "wrong", {"0", "3"});
    auto manifest = nlohmann::json::parse(read_file(path("wrong.json")));
    manifest["ranges"] = nlohmann::json::array({nlohmann::json::array({0, 16})});
    manifest["rend"] = 16;
    manifest["normalized"] = true;
    // Its line 0 made a full run's, and its digest to fit, so that only the
    // values' bound is left to catch it.
    std::string text = read_file(path("wrong"));
    text = "0 1" + text.substr(text.find('\n'));
    std::ofstream(path("wrong"), std::ios::binary) << text;
    manifest["digest"] = nimparts::digest_of(text);
    std::ofstream(path("wrong.json")) << manifest.dump();
    const Outcome outcome = combine({"--exact", "good", "other", "wrong"});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("exceeds the bound"), std::string::npos) << outcome.err;
}

// An exact run keeps every prime's lines for the reconstruction: its memory
// estimate counts them, so a run that cannot hold them is refused before it
// sweeps for hours (at N = 2^24, 491 primes of 32 MiB of lines each).
#if defined(__SANITIZE_ADDRESS__)
TEST_F(Combine, ExactRunsCountEveryPrimesLines) { GTEST_SKIP() << "address limits and AddressSanitizer do not mix"; }
#else
TEST_F(Combine, ExactRunsCountEveryPrimesLines) {
    const std::string n = "16777216";
    // Every prime over every representation: the tiers' bounds at this N would
    // take minutes to make before the refusal (and the tiers hold more lines).
    std::istringstream plan(combine_.run({"--primes-for", n, "--every-prime"}).out);
    std::uint64_t primes = 0;
    ASSERT_TRUE(plan >> primes);
    const Outcome outcome = nimparts_.wait(
        nimparts_.start({"--exact", "--every-prime", n, path("out")}, {{"OMP_NUM_THREADS", "1"}}, {}, rlim_t{1280} << 20));
    EXPECT_EQ(outcome.status, 3) << outcome.err;
    const std::string words = "the run needs ";
    const auto at = outcome.err.find(words);
    ASSERT_NE(at, std::string::npos) << outcome.err;
    const double mebibytes = std::stod(outcome.err.substr(at + words.size()));
    const double lines = static_cast<double>(primes) * (std::stod(n) / 2 + 1) * 4 / (1 << 20);
    EXPECT_GE(mebibytes, lines) << outcome.err;
    EXPECT_FALSE(fs::exists(path("out")));
}
#endif

// --check: an exact table against primes it was not rebuilt from. The brute
// force's table passes; one changed line is named with the prime that catches it,
// with or without the table's manifest; inputs that cannot check it are refused.
TEST_F(Combine, CheckFindsTheWrongLineOfATable) {
    ASSERT_EQ(nimparts_.run({"--exact", "600", path("table")}).status, 0);
    ASSERT_EQ(read_file(path("table")), exact_table(600));
    run("600", "2147483629", "check1");
    run("600", "1000003", "check2");
    run("600", "2147483629", "partial", {"0", "100"});
    run("500", "1000003", "other_n");
    const auto table_primes = nlohmann::json::parse(read_file(path("table.json")))["primes"];
    run("600", std::to_string(table_primes[0].get<std::uint32_t>()), "own");
    std::ofstream(path("good"), std::ios::binary) << read_file(path("table"));  // no manifest
    Outcome outcome = combine({"--check", "table", "check1", "check2"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, path("table") + " agrees with the primes 2147483629, 1000003 on all 301 lines\n");
    EXPECT_EQ(combine({"--check", "good", "check2"}).status, 0);
    // Read as it comes, from a pipe too; a line longer than any count is cut
    // short and refused, not held whole.
    Tool shell("/bin/sh");
    outcome = shell.run({"-c", "cat \"$1\" | \"$0\" --check /dev/stdin \"$2\"", NIMPARTS_COMBINE_BINARY,
                         path("good"), path("check1")});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "/dev/stdin agrees with PRIME 2147483629 on all 301 lines\n");
    std::ofstream(path("long"), std::ios::binary) << "0 1\n1 1\n2 " << std::string(10000000, '7') << "\n";
    outcome = combine({"--check", "long", "check1"});
    EXPECT_EQ(outcome.status, 5);
    EXPECT_NE(outcome.err.find("line 3 (k=2) is out of the bound of the count"), std::string::npos) << outcome.err;

    // Line 201 (k = 200) one too large, as a copy with and without a manifest.
    std::istringstream lines(read_file(path("table")));
    std::string text, row;
    for (int k = 0; std::getline(lines, row); ++k) {
        if (k == 200) row = "200 " + nimparts::testing::decimal(nimparts::testing::brute_force_counts<nimparts::testing::uint128>(600)[200] + 1);
        text += row + "\n";
    }
    std::ofstream(path("bare"), std::ios::binary) << text;
    for (const char* table : {"bare", "table"}) {
        if (std::string(table) == "table") std::ofstream(path("table"), std::ios::binary) << text;
        outcome = combine({"--check", table, "check2", "check1"});
        EXPECT_EQ(outcome.status, 5) << table;
        EXPECT_TRUE(outcome.err.starts_with("nimparts-combine: " + path(table) + ": line 201 (k=200) is ")) << outcome.err;
        EXPECT_NE(outcome.err.find(" modulo 1000003, but " + path("check2") + " holds "), std::string::npos)
            << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }
    struct Refused {
        std::vector<std::string> args;
        std::string message;
    };
    std::ofstream(path("short"), std::ios::binary) << text.substr(0, text.find("\n100 ") + 1);
    for (const Refused& c : std::vector<Refused>{
             {{"--check", "bare", "partial"}, "holds undivided partial sums"},
             {{"--check", "table", "other_n"}, "differ in N"},
             {{"--check", "good", "other_n"}, "has more lines than the 251 of N = 500"},
             {{"--check", "short", "check1"}, "has 100 lines, N = 600 needs 301"},
             {{"--check", "bare"}, "--check TABLE needs FILEs"},
             {{"--check", "bare", "-o", "out", "check1"}, "--check takes no -o or --exact"},
             {{"--check", "bare", "--exact", "check1"}, "--check takes no -o or --exact"},
         }) {
        outcome = combine(c.args);
        EXPECT_EQ(outcome.status, 2) << c.message;
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
        EXPECT_FALSE(fs::exists(path("out")));
    }
    // A prime the table was rebuilt from agrees with it by construction.
    ASSERT_EQ(nimparts_.run({"--exact", "600", path("table")}).status, 0);
    outcome = combine({"--check", "table", "own"});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("is one " + path("table") + " was rebuilt from, so it checks nothing"), std::string::npos)
        << outcome.err;
}

// --check reads a table as the tool writes it: each value has one spelling and
// every line its line end, every FILE tests every line (an error that is a
// multiple of the first prime is named by the next), and a named pipe waits
// for its writer.
TEST_F(Combine, CheckReadsTablesAsWrittenAndTestsEveryPrime) {
    ASSERT_EQ(nimparts_.run({"--exact", "600", path("table")}).status, 0);
    run("600", "2147483629", "check1");
    run("600", "1000003", "check2");
    const std::string good = read_file(path("table"));
    auto with_line = [&](std::size_t at, const std::string& row) {
        std::istringstream lines(good);
        std::string text, line;
        for (std::size_t k = 0; std::getline(lines, line); ++k) text += (k == at ? row : line) + "\n";
        return text;
    };
    const auto counts = nimparts::testing::brute_force_counts<nimparts::testing::uint128>(600);
    struct Case {
        const char* name;
        std::string text;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"zero_value", with_line(1, "1 01"), 2, ": line 2 (k=1) is malformed"},
        {"zero_index", with_line(0, "00 1"), 2, ": line 1 (k=0) is malformed"},
        {"signed_index", with_line(0, "-0 1"), 2, ": line 1 (k=0) is malformed"},
        {"no_line_end", good.substr(0, good.size() - 1), 2, ": its last line has no line end"},
        {"plus_prime", with_line(200, "200 " + nimparts::testing::decimal(counts[200] + 2147483629u)), 5,
         ": line 201 (k=200) is "},
    };
    for (const Case& c : cases) {
        std::ofstream(path(c.name), std::ios::binary) << c.text;
        const Outcome outcome = combine({"--check", c.name, "check1", "check2"});
        EXPECT_EQ(outcome.status, c.status) << c.name << ": " << outcome.err;
        EXPECT_NE(outcome.err.find(path(c.name) + c.message), std::string::npos) << c.name << ": " << outcome.err;
    }
    const Outcome caught = combine({"--check", "plus_prime", "check1", "check2"});
    EXPECT_NE(caught.err.find(" modulo 1000003, but " + path("check2") + " holds "), std::string::npos) << caught.err;

    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    const pid_t checking = combine_.start({"--check", path("pipe"), path("check1")});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the check opens the pipe before its writer
    // The writer waits for a reader no longer than the check lives.
    int writer = -1;
    nimparts::testing::eventually(
        [&] {
            writer = ::open(path("pipe").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            siginfo_t ended{};
            waitid(P_PID, static_cast<id_t>(checking), &ended, WEXITED | WNOHANG | WNOWAIT);
            return writer >= 0 || ended.si_pid != 0;
        },
        30);
    if (writer >= 0) {
        fcntl(writer, F_SETFL, 0);
        EXPECT_EQ(::write(writer, good.data(), good.size()), static_cast<ssize_t>(good.size()));
        ::close(writer);
    }
    const Outcome piped = combine_.wait_for(checking, 60);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, path("pipe") + " agrees with PRIME 2147483629 on all 301 lines\n");
}

// --primes-for only plans: files, -o or --exact beside it are refused, not ignored.
TEST_F(Combine, PrimesForTakesNothingElse) {
    run("100", "101", "a");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--primes-for", "600", "-o", path("x")}, {"--primes-for", "600", path("a")}, {"--exact", "--primes-for", "600"}}) {
        const Outcome outcome = combine_.run(args);
        EXPECT_EQ(outcome.status, 2) << args.back();
        EXPECT_EQ(outcome.err, "nimparts-combine: --primes-for takes nothing else: no files, -o, --exact or --check\n");
        EXPECT_EQ(outcome.out, "");
        EXPECT_FALSE(fs::exists(path("x")));
    }
}

// Exact lines, full or partial, lie within their bounds (a count below its
// total's bound; an undivided sum over R representations at most R times it),
// even when a file's digest was made to match: a value far out is refused,
// and one too long to be a value is refused by its length.
TEST_F(Combine, ExactLinesOutOfTheirBoundsAreRefused) {
    std::vector<std::string> names;
    for (auto [from, to] : std::vector<std::pair<const char*, const char*>>{{"0", "683"}, {"683", "1366"}, {"1366", "2048"}}) {
        const std::string name = std::string("x") + from;
        const Outcome outcome = nimparts_.run({"--exact", "4096", path(name), from, to});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        names.push_back(name);
    }
    auto tamper = [&](const std::string& name, std::size_t line, const std::string& value) {
        std::istringstream lines(read_file(path(name)));
        std::string text, row;
        for (std::size_t k = 0; std::getline(lines, row); ++k) {
            text += k == line ? std::to_string(k) + " " + value + "\n" : row + "\n";
        }
        std::ofstream(path(name + "t"), std::ios::binary) << text;
        auto manifest = nlohmann::json::parse(read_file(path(name + ".json")));
        manifest["digest"] = nimparts::digest_of(text);
        std::ofstream(path(name + "t.json")) << manifest.dump();
        return name + "t";
    };
    // One spelling of each value, as --check demands: a leading zero or "-0" is
    // malformed, not the same number.
    for (const auto& [line, value] : std::vector<std::pair<std::size_t, std::string>>{{100, "0"}, {1, "-0"}}) {
        std::istringstream lines(read_file(path(names[0])));
        std::string row;
        for (std::size_t k = 0; k <= line; ++k) std::getline(lines, row);
        const std::string original = row.substr(row.find(' ') + 1);
        const std::string padded = original.starts_with("-") ? "-0" + original.substr(1) : "0" + original;
        const std::string spelt = tamper(names[0], line, value == "0" ? padded : value);
        const Outcome malformed = combine({"-o", "out", spelt, names[1], names[2]});
        EXPECT_EQ(malformed.status, 2) << value;
        EXPECT_NE(malformed.err.find(path(spelt) + ": line " + std::to_string(line + 1) + " is malformed"),
                  std::string::npos)
            << malformed.err;
        EXPECT_FALSE(fs::exists(path("out")));
    }
    const std::string far = tamper(names[0], 100, "1000000000000000000143487102520");
    Outcome outcome = combine({"-o", "out", far, names[1], names[2]});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find(path(far) + ": line 101 (k=100) is out of the bound of its undivided sum"),
              std::string::npos)
        << outcome.err;
    outcome = combine({"-o", "out", far, names[1]});  // a partial combine too
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    const std::string negative = tamper(names[1], 7, "-100000000000000000000000000000000000000000");
    EXPECT_EQ(combine({"-o", "out", negative, names[0]}).status, 2);
    const std::string long_line = tamper(names[2], 3, std::string(2000000, '7'));
    outcome = combine({"-o", "out", names[0], names[1], long_line});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("line 4 (k=3) is out of the bound"), std::string::npos) << outcome.err;
    EXPECT_FALSE(fs::exists(path("out")));
    // The lines are read as they are added (never held whole): a bad line after
    // good ones still leaves no OUT, and an old OUT as it was.
    std::ofstream(path("out")) << "old\n";
    outcome = combine({"-o", "out", names[0], names[1], long_line});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(read_file(path("out")), "old\n");
    fs::remove(path("out"));
    // A normalized table's lines are counts: a negative count is refused when it
    // is checked (it is never an input to adds).
    ASSERT_EQ(combine({"-o", "table", names[0], names[1], names[2]}).status, 0);
    run("4096", "2147483629", "r4096");
    outcome = combine({"--check", tamper("table", 5, "-3"), "r4096"});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("line 6 (k=5) is malformed"), std::string::npos) << outcome.err;
    outcome = combine({"-o", "out", "tablet"});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("is a normalized result; only undivided partial runs can be added"), std::string::npos)
        << outcome.err;
}

TEST_F(Combine, RefusesInconsistentInputs) {
    run("100", "101", "a", {"0", "20"});
    run("100", "101", "b", {"10", "32"});  // overlaps a
    run("100", "101", "c", {"25", "32"});  // with a: a set of two ranges
    run("100", "101", "d", {"20", "32"});
    run("100", "103", "other_prime", {"20", "32"});
    run("90", "101", "other_n", {"20", "32"});
    run("100", "101", "full");
    run("100", "103", "full103");
    run("90", "103", "full90");
    run("100", "101", "tampered", {"20", "32"});
    {
        std::string bytes = read_file(path("tampered"));
        bytes[bytes.size() - 2] = bytes[bytes.size() - 2] == '1' ? '2' : '1';
        std::ofstream(path("tampered"), std::ios::binary) << bytes;
    }
    run("100", "101", "orphan", {"20", "32"});
    fs::remove(path("orphan.json"));

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"a", "b"}, "overlap on representations [10, 20)"},
        {{"a", "other_prime"}, "differ in PRIME (101 and 103)"},
        {{"a", "other_n"}, "differ in N (100 and 90)"},
        {{"a", "full"}, "full is a normalized result"},
        {{"a", "tampered"}, "do not match the digest"},
        {{"a", "orphan"}, "orphan.json is missing"},
        {{"--exact", "full", "a"}, "holds undivided partial sums of [0,20)"},
        {{"--exact", "full", "full"}, "have the same PRIME 101"},
        {{"--exact", "full", "full90"}, "differ in N (100 and 90)"},
        {{"--exact", "full"}, "too few primes"},
        {{"--frobnicate", "a"}, "unknown option '--frobnicate'"},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        args.insert(args.begin(), {"-o", "out"});
        const Outcome outcome = combine(args);
        EXPECT_EQ(outcome.status, 2) << c.message;
        EXPECT_TRUE(outcome.err.starts_with("nimparts-combine: ")) << outcome.err;
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        EXPECT_FALSE(fs::exists(path("out"))) << c.message;
    }
    // The good pair still combines; ranges with a gap make a partial file of their
    // set, and say what is missing, so that a forgotten shard is noticed.
    const Outcome whole = combine({"-o", "out", "a", "d"});
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(whole.err, "");
    const Outcome gap = combine({"-o", "gap", "c", "a"});
    ASSERT_EQ(gap.status, 0);
    EXPECT_EQ(gap.err, "nimparts-combine: the inputs cover 27 of 32 representations; missing [20,25); the output "
                       "holds undivided sums\n");
    EXPECT_EQ(nlohmann::json::parse(read_file(path("gap.json")))["ranges"],
              nlohmann::json::parse("[[0, 20], [25, 32]]"));
    EXPECT_EQ(combine({"-o", "/nonexistent/out", "a", "d"}).status, 4);
}

TEST_F(Combine, ManifestNumbersMustBeWholeAndInRange) {
    run("100", "101", "a", {"0", "20"});
    run("100", "101", "d", {"20", "32"});
    const auto good = nlohmann::json::parse(read_file(path("d.json")));
    struct Case {
        const char* field;
        nlohmann::json value;
    };
    // 2^32 + 100 would narrow to N = 100, and 51.0 to 51 lines: both plausible.
    for (const Case& c : {Case{"n", 4294967396ull}, Case{"lines", 51.0}, Case{"prime", -101}, Case{"m", 64.5}}) {
        auto manifest = good;
        manifest[c.field] = c.value;
        std::ofstream(path("d.json")) << manifest.dump();
        const Outcome outcome = combine({"-o", "out", "a", "d"});
        EXPECT_EQ(outcome.status, 2) << c.field;
        EXPECT_NE(outcome.err.find(std::string("field ") + c.field + " is not a whole number in range"),
                  std::string::npos)
            << outcome.err;
        EXPECT_FALSE(fs::exists(path("out")));
    }
    // Fields that contradict each other, repeat, are missing or of the wrong
    // kind: each named, in the tool's words.
    ASSERT_EQ(nimparts_.run({"--exact", "100", path("x20"), "0", "20"}).status, 0);
    ASSERT_EQ(nimparts_.run({"--exact", "100", path("e"), "20", "32"}).status, 0);
    const auto exact = nlohmann::json::parse(read_file(path("e.json")));
    struct Tamper {
        std::function<std::string()> text;
        std::string message;  // empty: accepted
    };
    auto edited = [](nlohmann::json json, const std::function<void(nlohmann::json&)>& edit) {
        edit(json);
        return json.dump();
    };
    const std::vector<Tamper> tampers = {
        {[&] { return edited(good, [](auto& j) { j["rstart"] = 21; }); }, "its ranges and its rstart and rend disagree"},
        {[&] { return edited(good, [](auto& j) { j["ranges"] = nlohmann::json::array(); }); },
         "its ranges and its rstart and rend disagree"},
        {[&] { return edited(good, [](auto& j) { j.erase("rend"); }); }, "field rend is missing"},
        // One past the last representation M/2, and one before the first.
        {[&] { return edited(good, [](auto& j) { j["ranges"] = nlohmann::json::parse("[[20, 33]]"); j["rend"] = 33; }); },
         "the representations [20,33) are out of order or out of bounds"},
        {[&] {
             return edited(good, [](auto& j) {
                 j["ranges"] = nlohmann::json::parse("[[-1, 32]]");
                 j["rstart"] = -1;
             });
         },
         "the representations [-1,32) are out of order or out of bounds"},
        {[&] { return edited(good, [](auto& j) { j["normalized"] = "no"; }); }, "field normalized is not true or false"},
        {[&] { return edited(good, [](auto& j) { j["digest"] = 7; }); }, "field digest is not a string"},
        {[&] {
             std::string text = good.dump();
             return text.insert(1, "\"n\":90,");
         },
         "field n is given twice"},
        {[&] { return edited(exact, [](auto& j) { j.erase("primes"); }); }, "field primes is missing"},
        {[&] { return edited(exact, [](auto& j) { j["primes"] = nlohmann::json::array(); }); },
         "an exact file lists no primes"},
        {[&] { return edited(exact, [](auto& j) { j["primes"][1] = 2147483646; }); },
         "its primes list 2147483646, not an odd prime below 2^31"},
        {[&] { return edited(exact, [](auto& j) { j["primes"][1] = j["primes"][0]; }); }, "its primes list "},
        // What an earlier release wrote for exact inputs rebuilt from different primes.
        {[&] { return edited(exact, [](auto& j) { j["primes"] = nlohmann::json::array(); j["engine"] = "combine"; }); },
         ""},
    };
    for (const Tamper& t : tampers) {
        const bool of_exact = t.text().find("\"exact\"") != std::string::npos;
        std::ofstream(path("d.json")) << good.dump();
        std::ofstream(path("e.json")) << exact.dump();
        std::ofstream(path(of_exact ? "e.json" : "d.json")) << t.text();
        const Outcome outcome = of_exact ? combine({"-o", "out", "e", "x20"}) : combine({"-o", "out", "a", "d"});
        if (t.message.empty()) {
            EXPECT_EQ(outcome.status, 0) << outcome.err;
            fs::remove(path("out"));
            fs::remove(path("out.json"));
            continue;
        }
        EXPECT_EQ(outcome.status, 2) << t.message;
        EXPECT_NE(outcome.err.find((of_exact ? path("e.json") : path("d.json")) + ": " + t.message), std::string::npos)
            << outcome.err;
        EXPECT_EQ(outcome.err.find("json.exception"), std::string::npos) << outcome.err;
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        EXPECT_FALSE(fs::exists(path("out")));
    }

    // An empty range writes zeros and adds nothing; a manifest claiming no
    // representations for lines that are not zeros is refused.
    std::ofstream(path("d.json")) << good.dump();
    run("100", "101", "empty", {"5", "5"});
    ASSERT_EQ(combine({"-o", "sum", "a", "d"}).status, 0);
    ASSERT_EQ(combine({"-o", "with_empty", "a", "empty", "d"}).status, 0);
    EXPECT_EQ(read_file(path("with_empty")), read_file(path("sum")));
    std::ofstream(path("d.json")) << edited(good, [](auto& j) {
        j["ranges"] = nlohmann::json::array();
        j.erase("rstart");
        j.erase("rend");
    });
    const Outcome claimed_empty = combine({"-o", "out", "a", "d"});
    EXPECT_EQ(claimed_empty.status, 2);
    EXPECT_NE(claimed_empty.err.find(path("d") + ": its manifest covers no representations, but its lines are not all "
                                                 "zero"),
              std::string::npos)
        << claimed_empty.err;

    // Help that cannot be written is a failure too.
    Tool shell("/bin/sh");
    const Outcome full = shell.run({"-c", "\"$0\" --help > /dev/full", NIMPARTS_COMBINE_BINARY});
    EXPECT_EQ(full.status, 4);
    EXPECT_EQ(full.err, "nimparts-combine: cannot write standard output: No space left on device\n");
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

// Line 0 of an undivided file is the number of representations it covers (each
// adds the one partition of 0), and 1 in a full run's file: a manifest edited
// to cover other representations is refused even with its digest untouched,
// where the sum would otherwise be wrong from line 1 with status 0; so is a
// table whose line 0 is not 1.
TEST_F(Combine, LineZeroMustBeTheRepresentationsCovered) {
    run("4096", "2147483647", "low", {"0", "600"});
    run("4096", "2147483647", "high", {"1200", "2048"});
    ASSERT_EQ(nimparts_.run({"--exact", "4096", path("elow"), "0", "600"}).status, 0);
    ASSERT_EQ(nimparts_.run({"--exact", "4096", path("ehigh"), "1200", "2048"}).status, 0);
    auto widened = [&](const std::string& name) {
        auto manifest = nlohmann::json::parse(read_file(path(name + ".json")));
        manifest["ranges"] = nlohmann::json::array({nlohmann::json::array({0, 1200})});
        manifest["rend"] = 1200;
        std::ofstream(path(name + ".json")) << manifest.dump();
    };
    widened("low");
    widened("elow");
    for (const auto& [low, high] : {std::pair{"low", "high"}, std::pair{"elow", "ehigh"}}) {
        for (const bool whole : {false, true}) {
            std::vector<std::string> args = {"-o", "out", low, high};
            if (whole) args.insert(args.begin(), "--whole");
            const Outcome outcome = combine(args);
            EXPECT_EQ(outcome.status, 2) << low << ": " << outcome.err;
            EXPECT_NE(outcome.err.find(path(low) + ": line 1 (k=0) is 600, not the number of representations its "
                                                   "manifest covers (1200"),
                      std::string::npos)
                << outcome.err;
            EXPECT_FALSE(fs::exists(path("out"))) << low;
        }
    }
    // A partial exact file without its manifest passed off as a table: its
    // line 0 shows what it is.
    run("4096", "2147483629", "check");
    fs::copy_file(path("ehigh"), path("bare"));
    const Outcome checked = combine({"--check", "bare", "check"});
    EXPECT_EQ(checked.status, 2) << checked.err;
    EXPECT_EQ(checked.err, "nimparts-combine: " + path("bare") + " is not an exact table: line 1 (k=0) is 848, where "
                           "a table has 1 (undivided partial sums hold there the number of their representations)\n");
    // A full run's file whose line 0 was changed, its digest made to fit.
    std::string text = read_file(path("check"));
    text = "0 2" + text.substr(text.find('\n'));
    std::ofstream(path("check"), std::ios::binary) << text;
    auto manifest = nlohmann::json::parse(read_file(path("check.json")));
    manifest["digest"] = nimparts::digest_of(text);
    std::ofstream(path("check.json")) << manifest.dump();
    ASSERT_EQ(nimparts_.run({"--exact", "4096", path("table")}).status, 0);
    const Outcome damaged = combine({"--check", "table", "check"});
    EXPECT_EQ(damaged.status, 2) << damaged.err;
    EXPECT_EQ(damaged.err, "nimparts-combine: " + path("check") + ": line 1 (k=0) is 2 where a full run's file has 1 "
                           "(the one partition of 0); the file or its manifest is wrong\n");
}

// --check with lines that agree with the checking prime by construction: only
// the line's bound, the table's digest and its kind can catch them. A line
// of the true value + P x 10^40 is congruent to it modulo P; a line + P agrees
// with P alone; an exact partial file with its manifest is no table.
TEST_F(Combine, CheckCatchesWhatAgreesModuloThePrime) {
    const std::uint32_t p = 2147483629;
    ASSERT_EQ(nimparts_.run({"--exact", "600", path("table")}).status, 0);
    ASSERT_EQ(nimparts_.run({"--exact", "600", path("epart"), "0", "100"}).status, 0);
    run("600", std::to_string(p), "check");
    const auto counts = nimparts::testing::brute_force_counts<nimparts::testing::uint128>(600);
    auto with_line = [&](const std::string& name, int k, const std::string& value, bool digest_fits) {
        std::istringstream lines(read_file(path("table")));
        std::string text, row;
        for (int i = 0; std::getline(lines, row); ++i) text += (i == k ? std::to_string(k) + " " + value : row) + "\n";
        std::ofstream(path(name), std::ios::binary) << text;
        auto manifest = nlohmann::json::parse(read_file(path("table.json")));
        if (digest_fits) manifest["digest"] = nimparts::digest_of(text);
        std::ofstream(path(name + ".json")) << manifest.dump();
    };
    // P x 10^40 + v, for v < 10^40, is P's digits, zeros, then v's.
    const std::string v = nimparts::testing::decimal(counts[150]);
    ASSERT_LT(v.size(), 40u);
    with_line("huge", 150, std::to_string(p) + std::string(40 - v.size(), '0') + v, true);
    with_line("plus_p", 150, nimparts::testing::decimal(counts[150] + p), false);
    struct Case {
        std::string table;
        int status;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {"huge", 5, path("huge") + ": line 151 (k=150) is out of the bound of the count; the table is wrong\n"},
             {"plus_p", 2, path("plus_p") + ": its bytes do not match the digest in " + path("plus_p.json") + "\n"},
             {"epart", 2, path("epart") + " is not an exact table (its manifest says undivided partial sums)\n"},
         }) {
        const Outcome outcome = combine({"--check", c.table, "check"});
        EXPECT_EQ(outcome.status, c.status) << c.table << ": " << outcome.err;
        EXPECT_EQ(outcome.err, "nimparts-combine: " + c.message);
        EXPECT_EQ(outcome.out, "");
    }
}

// Inputs whose digest was made to fit their edited bytes: every line and field
// is still checked against the manifest (a residue that is not one, a line more
// than the manifest says, a partial range called normalized; an exact partial
// file with a line more).
TEST_F(Combine, EditedInputsWithDigestsToFitAreRefused) {
    run("100", "101", "a", {"0", "10"});
    run("100", "101", "b", {"10", "32"});
    ASSERT_EQ(nimparts_.run({"--exact", "100", path("ea"), "0", "10"}).status, 0);
    ASSERT_EQ(nimparts_.run({"--exact", "100", path("eb"), "10", "32"}).status, 0);
    struct Case {
        std::string file;
        std::function<void(std::string& text, nlohmann::json& manifest)> edit;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a",
         [](std::string& text, nlohmann::json&) {  // line 4 (k=3) made PRIME itself
             const auto from = text.find("\n3 ") + 3;
             text.replace(from, text.find('\n', from) - from, "101");
         },
         ": line 4 is malformed"},
        {"a", [](std::string& text, nlohmann::json&) { text += "51 0\n"; }, ": has more lines than its manifest says"},
        {"a", [](std::string&, nlohmann::json& m) { m["normalized"] = true; },
         ".json: normalized does not match the representations"},
        {"ea", [](std::string& text, nlohmann::json&) { text += "51 0\n"; }, ": has more lines than its manifest says"},
    };
    for (const Case& c : cases) {
        std::string text = read_file(path(c.file));
        auto manifest = nlohmann::json::parse(read_file(path(c.file + ".json")));
        c.edit(text, manifest);
        std::ofstream(path("edited"), std::ios::binary) << text;
        manifest["digest"] = nimparts::digest_of(text);
        std::ofstream(path("edited.json")) << manifest.dump();
        const Outcome outcome = combine({"-o", "out", "edited", c.file == "a" ? "b" : "eb"});
        EXPECT_EQ(outcome.status, 2) << c.message << ": " << outcome.err;
        EXPECT_NE(outcome.err.find(path("edited") + c.message), std::string::npos) << outcome.err;
        EXPECT_FALSE(fs::exists(path("out"))) << c.message;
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
