// nimparts-combine --check: an exact table against primes it was not rebuilt
// from, read as the tool writes it, and the lines that agree with the checking
// prime by construction.
#include "combine_fixture.hpp"

namespace {

using namespace nimparts::testing;
namespace fs = std::filesystem;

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

}  // namespace
