// The options of nimparts in one table, and its operands N PRIME OUT
// [RSTART REND]; a lone "-3" is an operand, not an option. The pages of --help
// and the manual, made from the same table, are in help_texts.cpp.
#include "driver/command_line.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "driver/options.hpp"
#include "work/limits.hpp"
#include "engine/arith/primality.hpp"

namespace nimparts {

namespace {

// Step is empty on success and holds the refusal otherwise, so each reader below fills its output
// argument on its last step and leaves it untouched when it refuses. The value is parsed as 64
// bits and narrowed after the range test, so an N too large for 32 bits is refused and does not
// wrap into a valid one.
Step read_n(std::string_view text, std::int32_t& n) {
    std::int64_t value = 0;
    const NumberError error = parse_whole_number(text, value);
    if (error == NumberError::not_a_number) return refusal("N must be a whole number, got " + quoted(text));
    // A number the parser itself calls out of range gets the same message as one outside min_n to
    // max_n, and that test comes first so that value is not relied on then. The message spells the
    // lower bound as 2, so it has to change together with min_n.
    if (error == NumberError::out_of_range || value < min_n || value > max_n) {
        return refusal("N must be from 2 to " + std::to_string(max_n) + ", got " + quoted(text));
    }
    n = static_cast<std::int32_t>(value);
    return std::nullopt;
}

// The tests run from left to right and the order matters: the range has to be settled before the
// cast to 32 bits. Otherwise 4294967299, which is 2^32 + 3, would be cast to 3 and pass as a
// prime. The lower bound of 3 also rules out 2, zero and negative numbers.
Step read_prime(std::string_view text, std::uint32_t& prime) {
    std::int64_t value = 0;
    if (parse_whole_number(text, value) != NumberError::none || value < 3 || value >= prime_limit ||
        !is_prime_u32(static_cast<std::uint32_t>(value))) {
        return refusal("PRIME must be an odd prime below 2^31, got " + quoted(text));
    }
    prime = static_cast<std::uint32_t>(value);
    return std::nullopt;
}

// Slurm's forms of a time: "minutes", "minutes:seconds",
// "hours:minutes:seconds", "days-hours", "days-hours:minutes" and
// "days-hours:minutes:seconds"; the seconds, or nullopt for anything else or 0.
std::optional<double> parse_time_limit(std::string_view text) {
    // Stays 0 for the forms without a dash.
    std::int64_t days = 0;
    const auto dash = text.find('-');
    // At most nine digits a field, so that no sum of them can overflow.
    auto digits_only = [](std::string_view digits) {
        // Signs and blanks are refused as well, so a second dash fails: in "1-2-3" the rest after
        // the first dash is "2-3", which is not all digits. The largest day count, 999999999,
        // makes about 8.6e13 seconds, far below the 64-bit limit.
        return !digits.empty() && digits.size() <= 9 && digits.find_first_not_of("0123456789") == std::string_view::npos;
    };
    // The dash is handled first and cut off with the days, so that the loop below sees nothing but
    // fields separated by colons. Whether a dash was there still matters later, since it decides
    // what the first of those fields means.
    if (dash != std::string_view::npos) {
        if (!digits_only(text.substr(0, dash)) || parse_whole_number(text.substr(0, dash), days) != NumberError::none) {
            return std::nullopt;
        }
        text.remove_prefix(dash + 1);
    }
    std::vector<std::int64_t> parts;
    // Splits at the colons, taking at least one field. Without a further colon, substr(0, npos) is
    // the whole rest and the loop ends after it. An empty field is refused by digits_only, so
    // "10:", ":30" and an empty text all give nullopt. The number of fields is not limited here
    // but by the branches that follow.
    while (true) {
        const auto colon = text.find(':');
        std::int64_t part = 0;
        const std::string_view digits = text.substr(0, colon);
        if (!digits_only(digits) || parse_whole_number(digits, part) != NumberError::none) return std::nullopt;
        parts.push_back(part);
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    std::int64_t seconds = 0;
    if (dash != std::string_view::npos) {
        // days-hours[:minutes[:seconds]]
        if (parts.size() > 3) return std::nullopt;
        // After days the fields count from hours downwards, so the scale is read from its front
        // whatever the number of fields, and the limit of three keeps the index inside it. For
        // "1-12:30" this gives 86400 + 12 * 3600 + 30 * 60 = 131400 seconds.
        const std::int64_t scale[] = {3600, 60, 1};
        seconds = days * 86400;
        for (std::size_t i = 0; i < parts.size(); ++i) seconds += parts[i] * scale[i];
    } else if (parts.size() == 1) {
        // Without days a lone number is minutes, so "90" is 5400 seconds, while "0-90" would be 90
        // hours. Likewise two fields are minutes and seconds here, but hours and minutes after a
        // dash. No field is held to 59: "90:30" is 5430 seconds.
        seconds = parts[0] * 60;
    } else if (parts.size() == 2) {
        seconds = parts[0] * 60 + parts[1];
    } else if (parts.size() == 3) {
        seconds = parts[0] * 3600 + parts[1] * 60 + parts[2];
    } else {
        return std::nullopt;
    }
    // Refuses the forms that add up to nothing, such as "0", "0:00" or "0-0".
    if (seconds < 1) return std::nullopt;
    return static_cast<double>(seconds);
}

// Checks no more than that the bound fits 32 bits, so negative values pass; how it relates to N or
// to the other bound is not tested here. The optional stays empty for an operand that was left
// out, which keeps that apart from a bound of 0. The name serves the message alone.
Step read_range_bound(const char* name, std::string_view text, std::optional<std::int32_t>& bound) {
    std::int64_t value = 0;
    if (parse_whole_number(text, value) != NumberError::none ||
        value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return refusal(std::string(name) + " must be a whole number from -2147483648 to 2147483647, got " +
                       quoted(text));
    }
    bound = static_cast<std::int32_t>(value);
    return std::nullopt;
}

// Joins the names as a sentence needs them, such as "auto, passes or exp", for the refusal of an
// unknown --engine. The last entry is recognized by its address, so series_engines() has to hand
// out the same storage at each call.
std::string engine_names() {
    std::string names = "auto";
    for (const SeriesEngineEntry& entry : series_engines()) {
        names += &entry == &series_engines().back() ? " or " : ", ";
        names += entry.name;
    }
    return names;
}

// The --engine help: every registered engine with its summary.
const std::string& engine_help() {
    // Built at the first call and kept until the program ends, so the reference returned stays
    // valid. The text follows the registry: a new engine shows up here without an edit, though the
    // sentence on auto below is fixed text.
    static const std::string help = [] {
        std::string text = "how each series is built:";
        for (const SeriesEngineEntry& entry : series_engines()) {
            text += "\n  ";
            text += entry.name;
            text += ": ";
            text += entry.summary;
        }
        text += "\nauto (the default) takes the one estimated faster (the passes where\n"
                "PRIME <= N or N is tiny). Every engine writes the same file";
        return text;
    }();
    return help;
}

// "auto|passes|exp": every registered engine.
const std::string& engine_choices() {
    // Built once and kept, like the help above, but joined with bars as the value form shown for
    // --engine.
    static const std::string choices = [] {
        std::string text = "auto";
        for (const SeriesEngineEntry& entry : series_engines()) {
            text.push_back('|');
            text.append(entry.name);
        }
        return text;
    }();
    return choices;
}

}  // namespace

// Each entry gives a name, the form of its value, the help text and an action on the CommandLine;
// some add the message for a missing value. An action stores its result or returns a refusal, and
// can judge only what has been read so far. Conditions between options that may come in any order
// are therefore left to parse_command_line, except where two entries share a field that tells
// whether the other was given.
const std::vector<Option<CommandLine>>& option_table() {
    static const std::vector<Option<CommandLine>> table = {
        {"--engine", engine_choices(), engine_help(),
         [](std::string_view name, CommandLine& line) -> Step {
             // Clearing the request, and not just leaving it alone, lets a later auto undo an
             // engine named earlier.
             if (name == "auto") {
                 line.engine_request.reset();
                 return std::nullopt;
             }
             const SeriesEngineEntry* entry = series_engine_named(name);
             if (entry == nullptr) return refusal("--engine must be " + engine_names() + ", got " + quoted(name));
             line.engine_request = entry->id;
             return std::nullopt;
         },
         "--engine needs a value, as in --engine=exp"},
        {"--vector", "auto|scalar|avx2|avx512",
         "the vector code of every engine (default auto: AVX-512 on AMD\n"
         "processors that have it, else AVX2 where the processor has it,\n"
         "else scalar); every choice writes the same file",
         [](std::string_view name, CommandLine& line) -> Step {
             // Stores the default again although parse_command_line has set it already, so that
             // auto also undoes an earlier choice.
             if (name == "auto") {
                 line.vector_path = default_vector_path();
                 return std::nullopt;
             }
             const std::optional<VectorPath> path = parse_vector_path(name);
             if (!path) return refusal("--vector must be auto, scalar, avx2 or avx512, got " + quoted(name));
             // A known name can still be one this processor lacks, and that is settled here,
             // before any work starts. The name goes into the message unquoted because
             // parse_vector_path has recognized it by now.
             if (!vector_path_supported(*path)) return refusal("this processor cannot run --vector=" + std::string(name));
             line.vector_path = *path;
             return std::nullopt;
         },
         "--vector needs a value, as in --vector=avx2"},
        {"--group", "auto|1|2|4|8|16",
         "how many representations one series builds: 1 each on its own, 2\n"
         "the pairs (r, r + M/4), 4, 8 and 16 the groups r + b M/(2g), b < g;\n"
         "auto (the default) the fastest the engine takes. The passes build\n"
         "at most pairs. Every choice writes the same file",
         [](std::string_view value, CommandLine& line) -> Step {
             // The flag is shared with --no-pairing, so at most one of the two gets through, in
             // either order. The group value could not serve for this, since auto leaves it empty
             // just as if no option had been given.
             if (line.group_given) return refusal("--group and --no-pairing cannot be given together");
             line.group_given = true;
             if (value == "auto") {
                 line.group.reset();
                 return std::nullopt;
             }
             if (value != "1" && value != "2" && value != "4" && value != "8" && value != "16") {
                 return refusal("--group must be auto, 1, 2, 4, 8 or 16, got " + quoted(value));
             }
             // Subtracting '0' reads a single digit, which is enough for 1, 2, 4 and 8; 16 needs
             // its own case, as its first digit alone would give 1. Another choice of two digits
             // would need the same.
             line.group = value == "16" ? 16 : value[0] - '0';
             return std::nullopt;
         },
         "--group needs a value, as in --group=4"},
        {"--no-pairing", "", "the same as --group=1",
         [](std::string_view, CommandLine& line) -> Step {
             if (line.group_given) return refusal("--group and --no-pairing cannot be given together");
             line.group_given = true;
             line.group = 1;
             return std::nullopt;
         }},
        {"--progress", "",
         "show a status line of the run, redrawn once a second: done,\n"
         "elapsed, time left, engine. Default: only when standard error is a\n"
         "terminal",
         [](std::string_view, CommandLine& line) -> Step {
             // when_terminal doubles as the sign that neither progress option has been read, so no
             // separate flag is kept. This relies on it being the initial mode, and on both
             // options storing something else.
             if (line.progress != ProgressMode::when_terminal) {
                 return refusal("--progress and --no-progress cannot be given together");
             }
             line.progress = ProgressMode::always;
             return std::nullopt;
         }},
        {"--no-progress", "", "no status line, even on a terminal",
         [](std::string_view, CommandLine& line) -> Step {
             if (line.progress != ProgressMode::when_terminal) {
                 return refusal("--progress and --no-progress cannot be given together");
             }
             line.progress = ProgressMode::never;
             return std::nullopt;
         }},
        {"--shard", "K/S",
         "run the K-th of S shards instead of a range: the K-th of S\n"
         "near-equal blocks [a, b) of [0, M/32) with its translates by\n"
         "multiples of M/32, so that the groups of sixteen stay whole (for S\n"
         "above M/32 the same with M/16 and groups of eight, above M/16 with\n"
         "M/8 and groups of four, above M/8 with M/4 and pairs); undivided\n"
         "sums, for job arrays combined by\n"
         "nimparts-combine. Not with RSTART REND",
         // An empty K/S (an unset variable in a job array) must not mean the whole run.
         set_name(&CommandLine::shard, "--shard needs a value K/S, as in --shard 1/4")},
        {"--checkpoint", "FILE",
         "save the sums of the finished representations in FILE now and\n"
         "then and when interrupted (SIGINT, SIGTERM, SIGHUP, SIGUSR1,\n"
         "SIGUSR2, SIGALRM: exit 128 + signal); if FILE exists, it must belong to this run, which then\n"
         "computes only what is missing. Removed when the run succeeds",
         set_name(&CommandLine::checkpoint, "--checkpoint needs a file name")},
        {"--checkpoint-interval", "SECONDS", "how often to save, at least 1 (default 600); with --checkpoint",
         [](std::string_view value, CommandLine& line) -> Step {
             std::int64_t seconds = 0;
             if (parse_whole_number(value, seconds) != NumberError::none || seconds < 1) {
                 return refusal("--checkpoint-interval must be a whole number of seconds, at least 1, got " + quoted(value));
             }
             line.checkpoint_interval = static_cast<double>(seconds);
             // Recorded apart from the value, because an interval equal to the default would
             // otherwise look as if it had not been given, and the check for --checkpoint would
             // miss it.
             line.checkpoint_interval_given = true;
             return std::nullopt;
         }},
        {"--time-limit", "TIME",
         "stop by itself once TIME has passed since the start, with the work\n"
         "saved, and exit 75 (run the same command again to resume): at the\n"
         "next item, early enough for the items in flight and the save, and\n"
         "never before the run has finished one, so that every run makes\n"
         "progress. TIME as Slurm's --time: MM, MM:SS, HH:MM:SS, D-HH,\n"
         "D-HH:MM or D-HH:MM:SS. Needs --checkpoint",
         [](std::string_view value, CommandLine& line) -> Step {
             // A malformed time and a time of zero both come back empty and share one message. A
             // bare number means minutes here but seconds for --checkpoint-interval: 10 gives 600
             // seconds here and 10 there.
             const auto seconds = parse_time_limit(value);
             if (!seconds) {
                 return refusal("--time-limit must be MM, MM:SS, HH:MM:SS, D-HH, D-HH:MM or D-HH:MM:SS, at least one "
                                "second, got " + quoted(value));
             }
             line.time_limit = *seconds;
             return std::nullopt;
         }},
        {"--exact", "",
         "exact integers instead of residues, with no PRIME operand:\n"
         "nimparts --exact N OUT [RSTART REND]. The tool runs enough primes\n"
         "that every value is certified by its bound, and one more, so that a\n"
         "wrong residue shows as a value out of bounds (status 1); partial\n"
         "runs and shards write exact undivided sums, which nimparts-combine\n"
         "adds. From N = 2048 to 2^24 each tier of classes of representations\n"
         "is swept modulo only the primes its proven bound needs (about half\n"
         "the work; --every-prime: every prime over every representation).\n"
         "With --checkpoint each finished prime is kept as a file of its own,\n"
         "FILE.prime-P (FILE.prime-P.tier-T for each tier it sweeps)",
         set_field(&CommandLine::exact, true)},
        {"--tier", "T",
         "sweep only the representations of the run (its range or shard) in\n"
         "tier T of the classes of the exact table up to N, modulo PRIME, and\n"
         "write their undivided sums: one prime's share of a table made prime\n"
         "by prime (nimparts-combine --primes-for N lists each prime's tiers;\n"
         "nimparts-combine --whole adds a tier's shards, --exact rebuilds the\n"
         "table from every tier's files)",
         [](std::string_view value, CommandLine& line) -> Step {
             std::int64_t tier = 0;
             // A coarse bound on the number alone. Whether the tier exists for this N cannot be
             // judged yet, since the operands are read after all options.
             if (parse_whole_number(value, tier) != NumberError::none || tier < 1 || tier > 64) {
                 return refusal("--tier must be a tier number from 1, got " + quoted(value));
             }
             line.tier = static_cast<int>(tier);
             return std::nullopt;
         }},
        {"--every-prime", "",
         "with --exact: sweep every representation modulo every prime, as\n"
         "the plain bound p(N) asks, instead of each class of representations\n"
         "modulo only the primes its own proven bound needs (about half the\n"
         "work from N = 2^16 on); the table is the same, made another way",
         set_field(&CommandLine::every_prime, true)},
        {"--no-manifest", "",
         "do not write OUT.json, the manifest that otherwise goes beside a\n"
         "regular OUT (N, PRIME, range, normalization, a digest of OUT, how it\n"
         "was made); nimparts-combine needs it",
         set_field(&CommandLine::write_manifest, false)},
        {"--help", "", "this text",
         set_field(&CommandLine::action, Action::help)},
        {"--version", "", "the tool's version",
         [](std::string_view, CommandLine& line) -> Step {
             // Help wins over version in either order: --version leaves a help request standing,
             // while --help replaces whatever action was set.
             if (line.action != Action::help) line.action = Action::version;
             return std::nullopt;
         }},
    };
    return table;
}

// Goes from defaults to options, then to conditions between options, and last to the operands,
// whose places depend on --exact. The first failure ends it and is returned in place of the
// CommandLine.
Result<CommandLine> parse_command_line(int argc, const char* const* argv) {
    CommandLine line;
    line.vector_path = default_vector_path();
    std::vector<std::string_view> operands;
    if (auto failure = parse_arguments(argc, argv, option_table(), "--", "nimparts", line, operands)) return *failure;
    // Help and version return before the operands are counted, so they work without any. The line
    // then holds no N, PRIME or OUT from the command line, and callers have to look at the action
    // first.
    if (line.action != Action::run) return line;
    // These conditions wait until all options are read, because --checkpoint may come after the
    // option that needs it. An empty name stands for no checkpoint.
    if (line.checkpoint_interval_given && line.checkpoint.empty()) {
        return refusal("--checkpoint-interval needs --checkpoint FILE");
    }
    if (line.time_limit && line.checkpoint.empty()) {
        return refusal("--time-limit needs --checkpoint FILE, where the work is saved");
    }
    if (line.every_prime && !line.exact) return refusal("--every-prime needs --exact");
    if (line.tier && line.exact) {
        return refusal("--tier is for a run modulo one PRIME; --exact sweeps every tier itself");
    }
    // --exact takes no PRIME: N OUT [RSTART REND].
    const std::size_t first_range = line.exact ? 2 : 3;
    // Three to five operands are accepted, or two to four with --exact. RSTART may stand without
    // REND, which then stays empty. The indexing below relies on this count.
    if (operands.size() < first_range || operands.size() > first_range + 2) {
        return usage(line.exact ? exact_usage_line : usage_line);
    }
    if (auto failure = read_n(operands[0], line.n)) return *failure;
    if (!line.exact) {
        if (auto failure = read_prime(operands[1], line.prime)) return *failure;
    }
    // OUT is the operand just before the range: index 2 after N and PRIME, or index 1 with
    // --exact.
    line.out = std::string(operands[first_range - 1]);
    // A quoted shell variable that is unset arrives as an empty operand, which the count above
    // does not catch.
    if (line.out.empty()) return refusal("OUT must not be empty");
    if (operands.size() > first_range) {
        if (auto failure = read_range_bound("RSTART", operands[first_range], line.rstart)) return *failure;
    }
    if (operands.size() > first_range + 1) {
        if (auto failure = read_range_bound("REND", operands[first_range + 1], line.rend)) return *failure;
    }
    return line;
}

}  // namespace nimparts
