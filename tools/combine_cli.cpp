// The options and the documentation of nimparts-combine.
#include "tools/combine_cli.hpp"

#include <string_view>

namespace nimparts::combine {

// The table is a function-local static, filled at the first call and handed out by reference, so
// parsing and the help page work from the same rows. A row with an operand names it and ends with
// the message for a missing one; a flag has an empty operand name and no such message. The setters
// only store into Settings: which options go together, such as --every-prime with --primes-for, is
// not decided here.
const std::vector<Option<Settings>>& option_table() {
    static const std::vector<Option<Settings>> table = {
        {"-o", "OUT", "the result file (default: standard output)",
         set_name(&Settings::out, "-o needs a file name"),
         "-o needs a file name"},
        {"--exact", "", "exact integers from normalized results for several primes",
         set_field(&Settings::exact, true)},
        {"--whole", "",
         "the FILEs must cover every representation, so that OUT is the file\n"
         "a full run writes: a partial set (a shard missing or lost, or run\n"
         "with another S) is refused with status 2, the missing ranges named,\n"
         "and nothing is written. For the last step of a job array",
         set_field(&Settings::whole, true)},
        {"--primes-for", "N",
         "how many primes below 2^31 an exact table up to N needs, then the\n"
         "primes to use, one per line with the engine that runs it fastest:\n"
         "exp1 (transforms over the prime itself) first, then exp. From\n"
         "N = 2048 to 2^24, the primes nimparts --exact runs, each followed by the\n"
         "tiers of classes of representations it sweeps (nimparts --tier),\n"
         "and on standard error what each tier holds and what the table costs",
         [](std::string_view value, Settings& settings) -> Step {
             // Kept as an owned string because the view does not own its characters. Nothing is
             // parsed here: "600" and "abc" are both stored and both return an empty Step, which
             // means no failure, so the number must still be checked where primes_for is read.
             settings.primes_for = std::string(value);
             return std::nullopt;
         },
         "--primes-for needs N"},
        {"--every-prime", "",
         "with --primes-for: the primes a table of full runs needs, every\n"
         "prime over every representation (nimparts --exact --every-prime\n"
         "runs one spare prime more), without the tiers, whose bounds take\n"
         "seconds to minutes to make",
         set_field(&Settings::every_prime, true)},
        {"--check", "TABLE",
         "checks the exact table TABLE (nimparts --exact, or combined) against\n"
         "the normalized result FILEs of primes it was not rebuilt from: every\n"
         "line of TABLE modulo each FILE's prime must be that FILE's line.\n"
         "Status 0 when all agree, 5 at the first line that does not",
         set_name(&Settings::check, "--check needs the table's file name"),
         "--check needs TABLE"},
        {"--help", "", "this text",
         set_field(&Settings::help, true)},
        {"--version", "", "the tool's version",
         set_field(&Settings::version, true)},
    };
    return table;
}

// Built once by a lambda called on the spot, which lets the page be filled field by field and
// still be const. Filling it calls option_table(), so that function must not call back here while
// its own table is being made. Line breaks inside the raw strings are part of the text.
const HelpPage& help_page() {
    static const HelpPage page = [] {
        HelpPage p;
        p.name = "nimparts-combine";
        p.summary = "combine nimparts results: partial runs, and several primes into exact values";
        p.usage = {"usage [--exact] [--whole] [-o OUT] FILE...", "usage --check TABLE FILE...", "usage --primes-for N"};
        p.synopsis = {"[--whole] [-o OUT] FILE...", "--exact [-o OUT] FILE...", "--check TABLE FILE...", "--primes-for N"};
        p.description = R"(Without --exact: adds undivided partial runs (same N and PRIME, disjoint
ranges) line by line modulo PRIME. If they cover every representation the
sums are normalized, and OUT is the file a full run writes; otherwise OUT is
the partial file of the representations they cover (combines can nest), and
one line on standard error names the missing ones; with --whole such a set is
refused instead (status 2), so that a script's last step cannot pass a partial
file for the table. Exact partial files (of nimparts --exact with a range or a
shard) are added exactly the same way. Line 0 of every undivided file is the
number of representations it covers (each contributes the one partition of 0),
and is checked against its manifest.

With --exact: rebuilds exact values from normalized results for the same N and
distinct primes, and writes "k value" lines with exact integers. The primes
must be enough to certify every value: their product must exceed p(n), the
number of partitions of the largest total n; otherwise nothing is written and
the message says how many more primes to run.

With --check TABLE: reads the exact table line by line (a table at N = 2^22 is
gigabytes) and reduces each value modulo the prime of each FILE, a full run's
normalized result for the same N; a wrong line passes one prime only if its
error is a multiple of that prime, so one prime the table was not rebuilt from
(a 31-bit prime costs 1/122 of the table at N = 2^20) checks every line.

Every FILE needs its manifest FILE.json, as nimparts writes it. OUT (default:
standard output) is written by temporary file and rename, with OUT.json for a
residue file, and locked while it is written.
)";
        // Options come from the parser's own rows, so a new row needs no second entry here. The
        // statuses are written by hand and must follow the code: in check_table a line "5 007" is
        // malformed and gives 2, while a wrong residue gives 5. With a bound of 100 bits the limit
        // is 100 * 0.30103 + 2 = 32.1, so a value of 33 digits also gives 5. A wrong residue is
        // reported before the digest is compared, since that waits for the last line.
        p.options = option_items(option_table());
        p.statuses = {
            {"0", "success"},
            {"1", "internal error (please report it)"},
            {"2", R"(bad usage or inconsistent inputs (nothing written), a partial set with
--whole, OUT held by another run; --check: a TABLE that is not a table of "k value" lines in plain
decimal, or FILEs that cannot check it)"},
            {"3", "not enough memory"},
            {"4", "OUT (or standard output) cannot be written"},
            {"5", R"(--check: the table disagrees with a FILE (the line and the prime are
named), or a value is longer than its line's bound allows)"},
        };
        // A TABLE given to --check may lack a manifest; the digest and the list of primes it was
        // rebuilt from are then not compared. One that exists but cannot be read or parsed is a
        // refusal.
        p.files = {
            {"FILE.json", "the manifest of each input, which it is trusted through"},
            {"OUT.json, .OUT.lock", "the manifest of a residue OUT, and the lock held while OUT is written"},
        };
        // Partial runs need no --exact, even when they hold exact values; that option is for full
        // runs of several primes. If M/2 is 100 and the parts cover 0 to 39 and 70 to 99, the
        // first example writes undivided sums and names the gap from 40 to 69, while --whole
        // refuses. The three primes of the last example lie just below 2^31, so their product
        // stays under 2^93 and certifies only tables whose largest p(n) is smaller than that
        // product.
        p.examples = {
            {"nimparts-combine -o full.txt part1.txt part2.txt part3.txt", "the full run from three partial runs"},
            {"nimparts-combine --whole -o table.txt part-*.txt",
             "an exact table from its shards, refused if one is missing"},
            {"nimparts-combine --primes-for 600", "how many primes a table up to 600 needs, and which"},
            {"nimparts 4096 2147483629 r.txt; nimparts-combine --check table.txt r.txt",
             "checks an exact table up to 4096 with one more prime"},
            {"nimparts-combine --exact -o table.txt r2147483137.txt r2147482817.txt r2147483489.txt",
             "exact values from the full runs of three primes"},
        };
        p.see_also = {"nimparts(1)", "nimparts-mpi(1)"};
        return p;
    }();
    return page;
}

}  // namespace nimparts::combine
