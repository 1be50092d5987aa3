// Exact values through the built binaries: several primes rebuild the exact
// counts of an independent big-integer enumeration, the planned primes certify,
// and exact runs by tiers of classes, whole, in parts or prime by prime, give
// the tables of every prime over every representation.
#include "combine_fixture.hpp"

namespace {

using namespace nimparts::testing;
namespace fs = std::filesystem;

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
// those of every prime over every representation; the table rebuilt from one
// run for each prime and tier, as --primes-for lists them, is the next test.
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
}

// Prime by prime: each listed prime's tiers, one run each, rebuild the table;
// a tier's shards add up to its file; files that do not fit together are
// refused.
TEST_F(Combine, TierFilesOfEachPrimeRebuildTheTable) {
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

}  // namespace
