// The built binary, driven as a user drives it: operands and their rejections,
// result files and their safety, exit statuses, thread counts and signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brute_force.hpp"
#include "tool_runner.hpp"

namespace {

namespace fs = std::filesystem;
using nimparts::testing::Outcome;
using nimparts::testing::Tool;
using nimparts::testing::read_file;
using nimparts::testing::worked_example;

// Adds nothing to the shared fixture; it gives these tests a suite name of their own. The tool_,
// path(), listing() and folder_ used below are inherited from it.
class Cli : public nimparts::testing::ToolTest {};

// Builds the text a result file must have, one "k value" row for each k from 0 upward. The tests
// compare whole files byte for byte, so the single blank and the newline after the last row
// matter: {2, 6} becomes "0 2\n1 6\n".
std::string lines_of(const std::vector<std::uint64_t>& values) {
    std::string text;
    for (std::size_t k = 0; k < values.size(); ++k) text += std::to_string(k) + " " + std::to_string(values[k]) + "\n";
    return text;
}

// The inverse of lines_of. The index k is read and dropped, so a value's place in the result comes
// from the order of the rows. Reading stops at the first text that is not a number, which makes a
// broken file show up as a shorter vector, not as an error.
std::vector<std::uint64_t> values_of(const std::string& text) {
    std::vector<std::uint64_t> values;
    std::istringstream in(text);
    std::uint64_t k = 0, value = 0;
    while (in >> k >> value) values.push_back(value);
    return values;
}

// The first newline must also be the last character, so a text without a closing newline fails as
// well as one with two lines. The test for empty text is needed: there find gives npos and size()
// - 1 wraps round to the same value, which would count as a match.
bool one_line(const std::string& text) { return !text.empty() && text.find('\n') == text.size() - 1; }

// For N = 10 the largest power of two not above it is M = 8, which gives M/2 = 4 representations,
// the [0,4) of the summary line.
TEST_F(Cli, WorkedExampleAndSummaryLine) {
    const Outcome outcome = tool_.run({"10", "101", path("out")});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(read_file(path("out")), worked_example);
    // Only the start of the line is compared, because the elapsed time differs from run to run.
    EXPECT_TRUE(outcome.err.starts_with("N=10 M=8 reps=[0,4) elapsed=")) << outcome.err;
    EXPECT_TRUE(one_line(outcome.err));
    EXPECT_EQ(outcome.out, "");
    // A plain run leaves the result and its manifest in the folder and nothing else that the
    // listing shows.
    EXPECT_EQ(listing(), (std::vector<std::string>{"out", "out.json"}));
}

// The pairs cover the edges: N a power of two (16, 64) and between two of them (11), the smallest
// N with the smallest odd prime (2, 3), a prime far below N (199, 3), and the largest prime
// allowed.
TEST_F(Cli, FilesMatchBruteForce) {
    // One table up to 200 serves every case, since the count at index k does not depend on the N
    // of the run; each case takes a prefix of it and reduces it modulo its own prime.
    const auto exact = nimparts::testing::brute_force_counts(200);
    for (const auto& [n, prime] : std::vector<std::pair<int, std::uint64_t>>{
             {16, 101}, {11, 101}, {2, 3}, {3, 101}, {199, 3}, {200, 2147483647}, {64, 65537}}) {
        std::vector<std::uint64_t> expected;
        // A result has rows for k = 0 to N/2 rounded down, so N = 11 gives six rows, the same
        // number as N = 10.
        for (int k = 0; k <= n / 2; ++k) expected.push_back(exact[k] % prime);
        const Outcome outcome = tool_.run({std::to_string(n), std::to_string(prime), path("out")});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(read_file(path("out")), lines_of(expected)) << "N=" << n << " PRIME=" << prime;
    }
}

// A partial file holds the plain sum over its representations modulo PRIME, not yet divided by
// M/2. In row 5 the halves [0,2) and [2,4) give 42 and 99; together 141, which is 40 modulo 101,
// and divided by the 4 representations that is the count 10. Only a range that covers everything
// after clamping is divided.
TEST_F(Cli, PartialRangesClampingAndEmptyRanges) {
    struct Case {
        std::vector<std::string> range;
        std::string file, summary;
    };
    // The summary shows the range after clamping to [0,4): an end of 1000 becomes 4 and a start of
    // -3 becomes 0. A start past the end is not an error and is shown as it stands, as in [5,4);
    // such a run succeeds and writes a row of zero for each k.
    const std::vector<Case> cases = {
        {{"0", "2"}, "0 2\n1 2\n2 6\n3 12\n4 20\n5 42\n", "reps=[0,2)"},
        {{"2"}, "0 2\n1 2\n2 2\n3 4\n4 4\n5 99\n", "reps=[2,4)"},
        {{"0", "1000"}, worked_example, "reps=[0,4)"},   // full, normalized
        {{"-3"}, worked_example, "reps=[0,4)"},          // raised to 0
        {{"5"}, "0 0\n1 0\n2 0\n3 0\n4 0\n5 0\n", "reps=[5,4)"},
        {{"3", "1"}, "0 0\n1 0\n2 0\n3 0\n4 0\n5 0\n", "reps=[3,1)"},
    };
    // The cases share one OUT, so each run after the first also replaces an existing result.
    for (const auto& c : cases) {
        std::vector<std::string> args = {"10", "101", path("out")};
        args.insert(args.end(), c.range.begin(), c.range.end());
        const Outcome outcome = tool_.run(args);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(read_file(path("out")), c.file) << c.summary;
        EXPECT_NE(outcome.err.find(c.summary), std::string::npos) << outcome.err;
    }
}

// Sums modulo a prime do not depend on the order of adding, so neither the split among threads nor
// the vector path may change a byte. The reference is the simplest run, scalar code on one thread.
TEST_F(Cli, ThreadCountsAndPathsWriteIdenticalFiles) {
    // N = 700: M = 512, 256 representations, most passes blocked.
    const Outcome reference = tool_.run({"700", "1000003", path("reference"), "--vector=scalar"}, {{"OMP_NUM_THREADS", "1"}});
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::string expected = read_file(path("reference"));
    std::vector<std::string> paths = {"--vector=auto", "--vector=scalar", "--vector=avx2", "--vector=avx512"};
    for (const auto& option : paths) {
        // The count of 300 exceeds the 256 representations, so some threads have no representation
        // to work on.
        for (const char* threads : {"1", "2", "7", "300"}) {
            const Outcome outcome = tool_.run({option, "700", "1000003", path("out")}, {{"OMP_NUM_THREADS", threads}});
            // A processor without AVX2 or AVX-512 refuses that path with status 2, and the
            // combination is skipped. The message is checked too, so that a status 2 for another
            // reason still fails the assertion below.
            if (outcome.status == 2 && outcome.err.find("this processor cannot run") != std::string::npos) continue;
            ASSERT_EQ(outcome.status, 0) << outcome.err;
            EXPECT_EQ(read_file(path("out")), expected) << option << " threads=" << threads;
        }
    }
    // More threads than representations at the smallest sizes too.
    const Outcome tiny = tool_.run({"10", "101", path("out")}, {{"OMP_NUM_THREADS", "9"}});
    // Nine threads share four representations here.
    ASSERT_EQ(tiny.status, 0);
    EXPECT_EQ(read_file(path("out")), worked_example);
}

// The passes give the reference file, since they take any odd prime; each other engine and
// grouping must then reproduce it byte for byte from the same operands.
TEST_F(Cli, EnginesWriteIdenticalFiles) {
    struct Case {
        std::vector<std::string> operands;
        // Without this flag a refusal by exp1 is skipped, so a fault that made exp1 refuse primes
        // it can use would go unnoticed; the cases marked true turn such a refusal into a failure.
        bool exp1_runs = false;  // PRIME carries the transforms: exp1 must not refuse
    };
    const std::vector<Case> cases = {
        {{"4096", "4099"}},                 // N = M, the smallest prime above N
        {{"4095", "2147483647"}},           // N = 2M - 1
        {{"1500", "1511", "100", "333"}},   // a partial range
        {{"2047", "65537", "1000"}, true},  // a range to the end, a prime for exp1
        {{"40", "41", "3", "3"}},           // an empty range
        {{"5000", "2013265921", "0", "900"}, true},  // exp1 with pairs and singles
        {{"255", "353"}, true},  // 353 - 1 = 11 2^5: just long enough transforms for N < 256
        {{"3", "5"}, true},      // the smallest exponential
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.operands;
        // The order of the two inserts fixes the places used below. The path goes in after N and
        // PRIME, then the option in front moves it on by one: args[0] is the option, args[1] N,
        // args[2] PRIME, args[3] OUT, and a range follows if there is one.
        args.insert(args.begin() + 2, path("passes"));
        args.insert(args.begin(), "--engine=passes");
        ASSERT_EQ(tool_.run(args).status, 0);
        for (const char* engine : {"--engine=exp", "--engine=exp1", "--engine=auto", "--no-pairing", "--group=2",
                                   "--group=4", "--group=8", "--group=auto"}) {
            args[0] = engine;
            // The other runs write to a second file, so the reference stays intact for the whole
            // case.
            args[3] = path("other");
            const Outcome outcome = tool_.run(args, {{"OMP_NUM_THREADS", "3"}});
            // Status 2 is accepted from exp1 alone, and the text of the refusal is checked before
            // moving on to the next option.
            if (std::string(engine) == "--engine=exp1" && outcome.status == 2 && !c.exp1_runs) {
                EXPECT_NE(outcome.err.find("--engine=exp1 needs PRIME"), std::string::npos) << outcome.err;
                continue;  // this PRIME carries no transforms long enough
            }
            ASSERT_EQ(outcome.status, 0) << outcome.err;
            EXPECT_EQ(read_file(path("other")), read_file(path("passes"))) << engine << " " << c.operands[0];
        }
    }
}

// The exponential of a power series divides by each k up to N, and a k that is a multiple of PRIME
// has no inverse modulo PRIME. The engine must therefore refuse 997 for N = 1000 instead of
// writing wrong values.
TEST_F(Cli, ExponentialNeedsPrimeAboveN) {
    Outcome outcome = tool_.run({"--engine=exp", "1000", "997", path("out")});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, "nimparts: --engine=exp needs PRIME > N, got PRIME 997 and N 1000\n");
    EXPECT_FALSE(fs::exists(path("out")));
    // PRIME 1009 is above N here, so the engine's name is the only thing wrong with the command.
    outcome = tool_.run({"--engine=fast", "1000", "1009", path("out")});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, "nimparts: --engine must be auto, passes, exp or exp1, got 'fast'\n");
    // auto falls back to the passes, which take any prime, also PRIME = N.
    outcome = tool_.run({"--engine=auto", "1000", "997", path("out")});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // With no --engine at all, PRIME = N must be accepted too.
    outcome = tool_.run({"1009", "1009", path("out")});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
}

// This is how separate runs are put together: add the partial files row by row modulo PRIME, then
// divide once by the number of representations, M/2 = 256. The result must equal the file of a
// single full run.
TEST_F(Cli, PartialFilesAddUpToTheFullFile) {
    const std::uint64_t prime = 1000003;
    ASSERT_EQ(tool_.run({"600", "1000003", path("full")}).status, 0);  // M = 512, 256 reps
    std::vector<std::uint64_t> sum;
    // The three ranges meet without gap or overlap and cover [0,256) once. The middle one holds a
    // single representation, and the cuts at 100 and 101 fall where larger work items would
    // otherwise run across.
    for (auto [start, end] : std::vector<std::pair<int, int>>{{0, 100}, {100, 101}, {101, 256}}) {
        ASSERT_EQ(tool_.run({"600", "1000003", path("part"), std::to_string(start), std::to_string(end)},
                            {{"OMP_NUM_THREADS", "3"}}).status, 0);
        const auto values = values_of(read_file(path("part")));
        // Sets the length from the first file and fills it with zeros; for the later files, which
        // have as many rows, it changes nothing.
        sum.resize(values.size(), 0);
        for (std::size_t k = 0; k < values.size(); ++k) sum[k] = (sum[k] + values[k]) % prime;
    }
    // Division modulo a prime is multiplication by the inverse. The search ends because 256 is not
    // a multiple of the odd prime, and its products stay below 256 times 1000003, far within 64
    // bits.
    std::uint64_t inverse = 1;  // of 256 modulo prime, by brute search
    while (inverse * 256 % prime != 1) ++inverse;
    for (auto& value : sum) value = value * inverse % prime;
    EXPECT_EQ(lines_of(sum), read_file(path("full")));
}

// A refused command gives status 2, exactly the expected text on standard error, nothing on
// standard output and no result file. The messages are compared in full, so a change of wording in
// the tool has to be made here too.
TEST_F(Cli, BadOperandsAreRefusedWithOneLine) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string out = path("out");
    // Some values sit where a careless parser would slip. 4294967397 is 2^32 + 101 and would pass
    // as the prime 101 if cut to 32 bits; 2147483659 is prime but above 2^31; 1073741824 is one
    // more than the largest N. "--vector" without "=" takes the next argument as its value, hence
    // the complaint about '10'.
    const std::vector<Case> cases = {
        {{}, "usage N PRIME OUT [RSTART REND]\n"},
        {{"10", "101"}, "usage N PRIME OUT [RSTART REND]\n"},
        {{"10", "101", out, "0", "2", "b.txt"}, "usage N PRIME OUT [RSTART REND]\n"},  // a second run's operands
        {{"abc", "101", out}, "nimparts: N must be a whole number, got 'abc'\n"},
        {{" 10", "101", out}, "nimparts: N must be a whole number, got ' 10'\n"},
        {{"10x", "101", out}, "nimparts: N must be a whole number, got '10x'\n"},
        {{"", "101", out}, "nimparts: N must be a whole number, got ''\n"},
        {{"1", "101", out}, "nimparts: N must be from 2 to 1073741823, got '1'\n"},
        {{"-4", "101", out}, "nimparts: N must be from 2 to 1073741823, got '-4'\n"},
        {{"1073741824", "101", out}, "nimparts: N must be from 2 to 1073741823, got '1073741824'\n"},
        {{"99999999999999999999999", "101", out},
         "nimparts: N must be from 2 to 1073741823, got '99999999999999999999999'\n"},
        {{"10", "100", out}, "nimparts: PRIME must be an odd prime below 2^31, got '100'\n"},
        {{"10", "2", out}, "nimparts: PRIME must be an odd prime below 2^31, got '2'\n"},
        {{"10", "0", out}, "nimparts: PRIME must be an odd prime below 2^31, got '0'\n"},
        {{"10", "-101", out}, "nimparts: PRIME must be an odd prime below 2^31, got '-101'\n"},
        {{"10", "2147483659", out}, "nimparts: PRIME must be an odd prime below 2^31, got '2147483659'\n"},
        {{"10", "4294967397", out}, "nimparts: PRIME must be an odd prime below 2^31, got '4294967397'\n"},
        {{"10", "101.0", out}, "nimparts: PRIME must be an odd prime below 2^31, got '101.0'\n"},
        {{"10", "101", ""}, "nimparts: OUT must not be empty\n"},
        {{"10", "101", out, "1e3"},
         "nimparts: RSTART must be a whole number from -2147483648 to 2147483647, got '1e3'\n"},
        {{"10", "101", out, "0", "two"},
         "nimparts: REND must be a whole number from -2147483648 to 2147483647, got 'two'\n"},
        {{"10", "101", out, "2147483648"},
         "nimparts: RSTART must be a whole number from -2147483648 to 2147483647, got '2147483648'\n"},
        {{"--frobnicate", "10", "101", out}, "nimparts: unknown option '--frobnicate' (see nimparts --help)\n"},
        {{"--vector=mmx", "10", "101", out}, "nimparts: --vector must be auto, scalar, avx2 or avx512, got 'mmx'\n"},
        {{"--vector", "10", "101", out}, "nimparts: --vector must be auto, scalar, avx2 or avx512, got '10'\n"},
        {{"10", "101", out, "--vector"}, "nimparts: --vector needs a value, as in --vector=avx2\n"},
        {{"--engine=exp", "--engine=passes", "10", "101", out}, "nimparts: --engine is given more than once\n"},
        {{"--no-pairing", "--no-pairing", "10", "101", out}, "nimparts: --no-pairing is given more than once\n"},
        {{"--no-pairing=yes", "10", "101", out}, "nimparts: --no-pairing takes no value, got '--no-pairing=yes'\n"},
        {{"--exact=", "10", out}, "nimparts: --exact takes no value, got '--exact='\n"},
        {{"--group=3", "10", "101", out}, "nimparts: --group must be auto, 1, 2, 4, 8 or 16, got '3'\n"},
        {{"--group=32", "10", "101", out}, "nimparts: --group must be auto, 1, 2, 4, 8 or 16, got '32'\n"},
        {{"--group=1 6", "10", "101", out}, "nimparts: --group must be auto, 1, 2, 4, 8 or 16, got '1 6'\n"},
        {{"--group=", "10", "101", out}, "nimparts: --group must be auto, 1, 2, 4, 8 or 16, got ''\n"},
        {{"--group", "10", "101", out}, "nimparts: --group must be auto, 1, 2, 4, 8 or 16, got '10'\n"},
        {{"10", "101", out, "--group"}, "nimparts: --group needs a value, as in --group=4\n"},
        {{"--group=4", "--group=2", "10", "101", out}, "nimparts: --group is given more than once\n"},
        {{"--group=4", "--no-pairing", "10", "101", out}, "nimparts: --group and --no-pairing cannot be given together\n"},
        {{"--progress", "--no-progress", "10", "101", out},
         "nimparts: --progress and --no-progress cannot be given together\n"},
        {{"--checkpoint-interval", "5", "10", "101", out}, "nimparts: --checkpoint-interval needs --checkpoint FILE\n"},
        {{"--time-limit", "1:00:00", "10", "101", out},
         "nimparts: --time-limit needs --checkpoint FILE, where the work is saved\n"},
        {{"--time-limit=1:2:3:4", "--checkpoint", out + ".ck", "10", "101", out},
         "nimparts: --time-limit must be MM, MM:SS, HH:MM:SS, D-HH, D-HH:MM or D-HH:MM:SS, at least one second, got "
         "'1:2:3:4'\n"},
        {{"--time-limit=0:00", "--checkpoint", out + ".ck", "10", "101", out},
         "nimparts: --time-limit must be MM, MM:SS, HH:MM:SS, D-HH, D-HH:MM or D-HH:MM:SS, at least one second, got "
         "'0:00'\n"},
        {{"--time-limit=99999999999999999999-00", "--checkpoint", out + ".ck", "10", "101", out},
         "nimparts: --time-limit must be MM, MM:SS, HH:MM:SS, D-HH, D-HH:MM or D-HH:MM:SS, at least one second, got "
         "'99999999999999999999-00'\n"},
        {{"--time-limit=2-", "--checkpoint", out + ".ck", "10", "101", out},
         "nimparts: --time-limit must be MM, MM:SS, HH:MM:SS, D-HH, D-HH:MM or D-HH:MM:SS, at least one second, got "
         "'2-'\n"},
        {{"--no-pairing", "--group=1", "10", "101", out}, "nimparts: --group and --no-pairing cannot be given together\n"},
        {{"10", "101", out, "-2147483649"},
         "nimparts: RSTART must be a whole number from -2147483648 to 2147483647, got '-2147483649'\n"},
        {{"10", "101", out, "0", "2147483648"},
         "nimparts: REND must be a whole number from -2147483648 to 2147483647, got '2147483648'\n"},
        // Control characters are shown escaped, so the message stays one line.
        {{"1\n0", "101", out}, "nimparts: N must be a whole number, got '1\\n0'\n"},
        {{"--engine=exp", "1009", "1009", out}, "nimparts: --engine=exp needs PRIME > N, got PRIME 1009 and N 1009\n"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = tool_.run(c.args);
        std::string shown;
        // The brackets make empty arguments and blanks inside an argument visible when a case
        // fails.
        for (const auto& arg : c.args) shown += "[" + arg + "]";
        EXPECT_EQ(outcome.status, 2) << shown;
        EXPECT_EQ(outcome.err, c.message) << shown;
        EXPECT_EQ(outcome.out, "") << shown;
        // The cases use the same path and none may create it, so a file left by one case would
        // also fail the cases after it.
        EXPECT_FALSE(fs::exists(out)) << shown;
    }
}

// 2147483647 is 2^31 - 1, the largest PRIME accepted, and N may carry a plus sign. The worked
// example fits this prime as well as 101 because its counts are all smaller than either.
TEST_F(Cli, LargestPrimeAndOptionsEnd) {
    Outcome outcome = tool_.run({"+10", "2147483647", path("out")});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(read_file(path("out")), worked_example);
    // Every option with a value takes it either way.
    for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
             {"--group", "4", "--engine", "exp", "--vector", "scalar"},
             {"--group=4", "--engine=exp", "--vector=scalar"}}) {
        std::vector<std::string> args = options;
        args.insert(args.end(), {"10", "101", path("out")});
        outcome = tool_.run(args);
        EXPECT_EQ(outcome.status, 0) << options.front() << ": " << outcome.err;
        EXPECT_EQ(read_file(path("out")), worked_example) << options.front();
    }
    // After "--" everything is an operand, even what looks like an option.
    outcome = tool_.run({"--", "10", "101", "--out"}, {}, folder_);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(read_file(path("--out")), worked_example);
}

// More threads than the system can start would crash the OpenMP runtime in the
// sweep: refused first, naming the count as the setting gives it (the runtime
// itself keeps only its low 32 bits).
TEST_F(Cli, ImpossibleThreadCountsAreRefused) {
    // The first two settings do not fit in 32 bits, and the second is a list for nested levels, of
    // which the first entry is named. The third fits in 32 bits, so it must be refused for the
    // number of threads itself.
    for (const auto& [setting, named] : std::vector<std::pair<std::string, std::string>>{
             {"99999999999", "asks for 99999999999 threads"},
             {"99999999999,2", "asks for 99999999999 threads"},
             {"1000000000", "asks for 1000000000 threads"}}) {
        const Outcome outcome = tool_.run({"10", "101", path("out")}, {{"OMP_NUM_THREADS", setting}});
        EXPECT_EQ(outcome.status, 2) << setting;
        // The line has to begin with the count as it was set; cut to 32 bits, 99999999999 would
        // read 1215752191.
        EXPECT_TRUE(outcome.err.starts_with("nimparts: OMP_NUM_THREADS " + named)) << outcome.err;
        EXPECT_NE(outcome.err.find("more than this system lets a process start"), std::string::npos) << outcome.err;
        EXPECT_TRUE(one_line(outcome.err)) << outcome.err;
        EXPECT_FALSE(fs::exists(path("out")));
    }
}

// Help and version are answers the user asked for, so they go to standard output with status 0,
// and help leaves standard error empty.
TEST_F(Cli, HelpAndVersion) {
    Outcome outcome = tool_.run({"--help"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(outcome.out.starts_with("usage N PRIME OUT [RSTART REND]\n"));
    for (const char* needed : {"RSTART REND", "Exit status", "Example", "OMP_NUM_THREADS"}) {
        EXPECT_NE(outcome.out.find(needed), std::string::npos) << needed;
    }
    EXPECT_EQ(outcome.err, "");
    // One operand alone would be a usage error; --version is answered all the same.
    outcome = tool_.run({"10", "--version"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(outcome.out.starts_with("nimparts ")) << outcome.out;
    EXPECT_TRUE(one_line(outcome.out));
}

TEST_F(Cli, UnwritableOutFailsBeforeComputing) {
    // N = 2^20 would take hours: a prompt status 4 shows nothing was computed.
    fs::create_directories(path("folder"));
    // The three paths fail for different reasons: a parent folder that does not exist, a folder in
    // place of a file, and a plain file used as a folder.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {path("missing/out"), "No such file or directory"},
        {path("folder"), "Is a directory"},
        {path("listing") + "/out", "Not a directory"},
    };
    // The list above holds only path strings, so this file can still be made here; it must exist
    // before the loop, or the third case would report a missing folder.
    std::ofstream(path("listing")) << "not a folder\n";
    for (const auto& [out, reason] : cases) {
        const auto started = std::chrono::steady_clock::now();
        const Outcome outcome = tool_.run({"1048576", "1000003", out});
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(outcome.status, 4) << out;
        EXPECT_EQ(outcome.err, "nimparts: cannot write " + out + ": " + reason + "\n");
        EXPECT_LT(seconds, 30.0);
    }
    if (geteuid() != 0) {  // root writes anywhere, so permissions cannot be tested as root
        std::ofstream(path("locked")) << "keep me\n";
        // This replaces the whole mode, leaving the owner with read permission alone, so opening
        // the file for writing fails for an ordinary user.
        fs::permissions(path("locked"), fs::perms::owner_read);
        const Outcome outcome = tool_.run({"10", "101", path("locked")});
        EXPECT_EQ(outcome.status, 4);
        // The refusal must come before the old contents are cut off or replaced.
        EXPECT_EQ(read_file(path("locked")), "keep me\n");
    }
}

// Both runs rely on a machine with less memory available than they ask for; on a larger one they
// would start computing.
TEST_F(Cli, TooLittleMemoryIsReportedBeforeComputing) {
    // 64 threads at the largest N need about 390 GiB: refused before allocating.
    Outcome outcome = tool_.run({"1073741823", "1000003", path("out")}, {{"OMP_NUM_THREADS", "64"}});
    EXPECT_EQ(outcome.status, 3);
    // 390 GiB is 390 x 1024 = 399360 MiB. The comparison stops at the decimal point and leaves the
    // last digit open.
    EXPECT_TRUE(outcome.err.starts_with("nimparts: not enough memory: the run needs 399360.")) << outcome.err;
    EXPECT_TRUE(one_line(outcome.err));
    EXPECT_FALSE(fs::exists(path("out")));
    // The exponential's workspaces at its largest N on 16 threads: about 70 GB.
    outcome = tool_.run({"--engine=exp", "67108863", "2147483647", path("out")}, {{"OMP_NUM_THREADS", "16"}});
    EXPECT_EQ(outcome.status, 3);
    EXPECT_TRUE(outcome.err.starts_with("nimparts: not enough memory: the run needs ")) << outcome.err;
    EXPECT_NE(outcome.err.find(" for 16 threads, "), std::string::npos) << outcome.err;
    EXPECT_FALSE(fs::exists(path("out")));
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer reserves terabytes of address space for its shadow memory, so a limited process
// could not even start. The test keeps its name in both kinds of build and shows up as skipped
// here.
TEST_F(Cli, AddressSpaceLimitIsReported) { GTEST_SKIP() << "address limits and AddressSanitizer do not mix"; }
#else
// The limit is handed to start() and so applies to the tool's process, not to the tests. The three
// parts test what counts towards the need: the run's own arrays, then the threads' stacks, then
// their heaps.
TEST_F(Cli, AddressSpaceLimitIsReported) {
    // A 1.25 GiB address-space limit is a limit like the machine's: the run that
    // needs 3 GiB is refused before allocating, and the message names the limit.
    Outcome outcome = tool_.wait(tool_.start({"268435456", "1000003", path("out")}, {{"OMP_NUM_THREADS", "1"}}, {},
                                             rlim_t{1280} << 20));
    EXPECT_EQ(outcome.status, 3);
    EXPECT_TRUE(outcome.err.starts_with("nimparts: not enough memory: the run needs 3072.0 MiB for 1 thread, "
                                        "the address-space limit (ulimit -v) leaves "))
        << outcome.err;
    EXPECT_TRUE(one_line(outcome.err));
    EXPECT_FALSE(fs::exists(path("out")));
    // A tiny run whose threads' stacks cannot fit: status 3 with our own line,
    // not the OpenMP runtime's failure to start a thread.
    outcome = tool_.wait(tool_.start({"100", "1000003", path("out")}, {{"OMP_NUM_THREADS", "64"}}, {},
                                     rlim_t{120} << 20));
    EXPECT_EQ(outcome.status, 3) << outcome.err;
    EXPECT_TRUE(outcome.err.starts_with("nimparts: not enough memory: the run needs ")) << outcome.err;
    // The message speaks of address space, which tells the user that the limit and not the
    // machine's memory is what ran out.
    EXPECT_NE(outcome.err.find("of address space for 64 threads"), std::string::npos) << outcome.err;
    EXPECT_TRUE(one_line(outcome.err));
    EXPECT_FALSE(fs::exists(path("out")));
    // A run of 17 MiB on 5 threads, whose threads' heaps (64 MiB of address
    // space each) cannot fit in 244 MiB: refused up front, not failing mid-sweep
    // (a crash, or the memory status with the work lost).
    outcome = tool_.wait(tool_.start({"262144", "2147483647", path("out")}, {{"OMP_NUM_THREADS", "5"}}, {},
                                     rlim_t{250000} << 10));
    // Five heaps of 64 MiB come to 320 MiB, more than the 250000 KiB allowed, although the arrays
    // alone would fit easily.
    EXPECT_EQ(outcome.status, 3) << outcome.err;
    EXPECT_NE(outcome.err.find("of address space for 5 threads (their stacks and heaps included), the address-space "
                               "limit (ulimit -v) leaves "),
              std::string::npos)
        << outcome.err;
    EXPECT_TRUE(one_line(outcome.err));
    EXPECT_FALSE(fs::exists(path("out")));
    // The lock is taken once the checks have passed, so a refused run must not leave one behind.
    EXPECT_FALSE(fs::exists(path(".out.lock")));
}
#endif

// On Linux this device opens without trouble and then fails each write for lack of space. The
// error therefore appears while writing, after the checks that UnwritableOutFailsBeforeComputing
// covers, and must still end in status 4.
TEST_F(Cli, FullDeviceIsReportedNotSuccess) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const Outcome outcome = tool_.run({"10", "101", "/dev/full"});
    EXPECT_EQ(outcome.status, 4);
    // The one line is the failure: no summary line of a run that wrote nothing.
    EXPECT_EQ(outcome.err, "nimparts: cannot write /dev/full: No space left on device\n");
}

// Four threads are asked for and the OpenMP limit allows two, so the manifest has to take the
// number from the run and not from the setting.
TEST_F(Cli, ManifestRecordsTheThreadsThatRan) {
    const Outcome outcome = tool_.run({"700", "1000003", path("out")}, {{"OMP_NUM_THREADS", "4"}, {"OMP_THREAD_LIMIT", "2"}});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // The comma in the searched text keeps a count such as 20 from passing as 2.
    EXPECT_NE(read_file(path("out.json")).find("\"threads\": 2,"), std::string::npos) << read_file(path("out.json"));
    // Processes are recorded for MPI runs only.
    EXPECT_EQ(read_file(path("out.json")).find("\"ranks\""), std::string::npos) << read_file(path("out.json"));
}

// The result must arrive on standard output with nothing mixed in, so that it can be piped into
// another program; the summary line therefore belongs on standard error.
TEST_F(Cli, StandardOutputAsOut) {
    const Outcome outcome = tool_.run({"10", "101", "/dev/stdout"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, worked_example);
}

// The old result may be replaced only by a finished one. A run stopped halfway must leave the
// contents of OUT as they were and report the signal in its status.
TEST_F(Cli, ExistingOutSurvivesTermination) {
    std::ofstream(path("out")) << "previous result\n";
    // Under the common umask of 022 a new file gets mode 0644, so 0640 shows whether the mode was
    // carried over from the old file.
    const mode_t mode = 0640;
    chmod(path("out").c_str(), mode);
    for (int signal_number : {SIGTERM, SIGINT}) {
        // Long enough to be mid-sweep when the signal arrives.
        const pid_t pid = tool_.start({"8192", "1000003", path("out")}, {{"OMP_NUM_THREADS", "2"}});
        // Its lock appears once the checks are done: the sweep is under way.
        ASSERT_TRUE(nimparts::testing::eventually([&] { return fs::exists(path(".out.lock")); }));
        kill(pid, signal_number);
        const Outcome outcome = tool_.wait(pid);
        // By the shell's convention a process ended by a signal has status 128 plus its number:
        // 143 for SIGTERM and 130 for SIGINT.
        EXPECT_EQ(outcome.status, 128 + signal_number);
        EXPECT_EQ(read_file(path("out")), "previous result\n");
        // The listing shows no manifest and no half-written file beside the old result.
        EXPECT_EQ(listing(), std::vector<std::string>{"out"});
    }
    // A finished run replaces it and keeps its permissions.
    ASSERT_EQ(tool_.run({"10", "101", path("out")}).status, 0);
    EXPECT_EQ(read_file(path("out")), worked_example);
    struct stat info {};
    stat(path("out").c_str(), &info);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions to
    // compare with 0640.
    EXPECT_EQ(info.st_mode & 0777, mode);
    EXPECT_EQ(listing(), (std::vector<std::string>{"out", "out.json"}));
}

// Renaming a new file over the given name would turn the link into a plain file and leave the
// target with its old contents. The two checks after the run rule out both.
TEST_F(Cli, SymbolicLinkedOutIsWrittenThrough) {
    fs::create_directories(path("real"));
    std::ofstream(path("real/target")) << "old\n";
    fs::create_symlink(path("real/target"), path("link"));
    ASSERT_EQ(tool_.run({"10", "101", path("link")}).status, 0);
    EXPECT_TRUE(fs::is_symlink(path("link")));
    EXPECT_EQ(read_file(path("real/target")), worked_example);
}

}  // namespace
