// What nimparts-combine refuses of its inputs: inconsistent files, manifests
// whose numbers are not what they claim, line 0 against the representations
// covered, edited files whose digests were made to fit, and exact lines beyond
// their bounds.
#include "combine_fixture.hpp"

namespace {

using namespace nimparts::testing;
namespace fs = std::filesystem;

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

}  // namespace
