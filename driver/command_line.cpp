// Command-line parsing: options first (arguments that begin with "--"), then the
// operands N PRIME OUT [RSTART REND]; a lone "-3" is an operand, not an option.
#include "driver/command_line.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "driver/text.hpp"
#include "engine/primality.hpp"
#include "engine/rep_ranges.hpp"

namespace nimparts {

namespace {

constexpr std::int64_t max_n = (std::int64_t{1} << 30) - 1;
constexpr std::int64_t prime_limit = std::int64_t{1} << 31;

enum class NumberError { none, not_a_number, out_of_range };

// An optional sign followed by decimal digits and nothing else; out_of_range when
// it does not fit in 64 bits.
NumberError parse_whole_number(std::string_view text, std::int64_t& value) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return NumberError::not_a_number;
    for (char c : text) {
        if (c < '0' || c > '9') return NumberError::not_a_number;
    }
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error == std::errc::result_out_of_range ||
        magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return NumberError::out_of_range;
    }
    value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return NumberError::none;
}

std::string quoted(std::string_view text) {
    std::string result(1, '\'');
    result += printable(text);
    result.push_back('\'');
    return result;
}

std::optional<std::string> read_n(std::string_view text, std::int32_t& n) {
    std::int64_t value = 0;
    const NumberError error = parse_whole_number(text, value);
    if (error == NumberError::not_a_number) return "N must be a whole number, got " + quoted(text);
    if (error == NumberError::out_of_range || value < 2 || value > max_n) {
        return "N must be from 2 to " + std::to_string(max_n) + ", got " + quoted(text);
    }
    n = static_cast<std::int32_t>(value);
    return std::nullopt;
}

std::optional<std::string> read_prime(std::string_view text, std::uint32_t& prime) {
    std::int64_t value = 0;
    if (parse_whole_number(text, value) != NumberError::none || value < 3 || value >= prime_limit ||
        !is_prime_u32(static_cast<std::uint32_t>(value))) {
        return "PRIME must be an odd prime below 2^31, got " + quoted(text);
    }
    prime = static_cast<std::uint32_t>(value);
    return std::nullopt;
}

std::optional<std::string> read_range_bound(const char* name, std::string_view text,
                                            std::int32_t& bound) {
    std::int64_t value = 0;
    if (parse_whole_number(text, value) != NumberError::none ||
        value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return std::string(name) + " must be a whole number from -2147483648 to 2147483647, got " +
               quoted(text);
    }
    bound = static_cast<std::int32_t>(value);
    return std::nullopt;
}

// Options that take a value, as "--name=value" or "--name value".
std::optional<std::string> read_valued_option(std::string_view name, std::string_view value, CommandLine& line) {
    if (name == "--shard") {
        // An empty K/S (an unset variable in a job array) must not mean the whole run.
        if (value.empty()) return std::string("--shard needs a value K/S, as in --shard 1/4");
        line.shard = std::string(value);
        return std::nullopt;
    }
    if (name == "--checkpoint") {
        if (value.empty()) return std::string("--checkpoint needs a file name");
        line.checkpoint = std::string(value);
        return std::nullopt;
    }
    std::int64_t seconds = 0;
    if (parse_whole_number(value, seconds) != NumberError::none || seconds < 1) {
        return "--checkpoint-interval must be a whole number of seconds, at least 1, got " + quoted(value);
    }
    line.checkpoint_interval = static_cast<double>(seconds);
    return std::nullopt;
}

bool takes_value(std::string_view name) {
    return name == "--checkpoint" || name == "--checkpoint-interval" || name == "--shard";
}

// Shard K of S: the K-th of S near-equal blocks [a, b) of [0, M/4), with
// [a + M/4, b + M/4), so that every pair (r, r + M/4) stays whole.
std::optional<std::string> read_shard(std::string_view text, RunParams& params) {
    const auto slash = text.find('/');
    std::int64_t k = 0, s = 0;
    if (slash == std::string_view::npos || parse_whole_number(text.substr(0, slash), k) != NumberError::none ||
        parse_whole_number(text.substr(slash + 1), s) != NumberError::none || s < 1 || k < 1 || k > s) {
        return "--shard must be K/S with 1 <= K <= S, got " + quoted(text);
    }
    const std::int64_t quarter = params.m / 4;
    if (s > quarter) {
        return "--shard " + std::string(text) + " has more shards than M/4 = " + std::to_string(quarter) +
               " pairs of representations";
    }
    const std::int64_t a = (k - 1) * quarter / s, b = k * quarter / s;
    params.shard = normalized_ranges({RepRange{a, b}, RepRange{a + quarter, b + quarter}});
    params.rstart = static_cast<std::int32_t>(a);
    params.rend = static_cast<std::int32_t>(b + quarter);
    return std::nullopt;
}

std::optional<std::string> read_option(std::string_view option, CommandLine& line) {
    if (const auto equals = option.find('='); equals != std::string_view::npos && takes_value(option.substr(0, equals))) {
        return read_valued_option(option.substr(0, equals), option.substr(equals + 1), line);
    }
    if (option == "--help") {
        line.action = Action::help;
        return std::nullopt;
    }
    if (option == "--progress") {
        line.progress = ProgressMode::always;
        return std::nullopt;
    }
    if (option == "--no-progress") {
        line.progress = ProgressMode::never;
        return std::nullopt;
    }
    if (option == "--no-pairing") {
        line.pairing = false;
        return std::nullopt;
    }
    if (option == "--no-manifest") {
        line.write_manifest = false;
        return std::nullopt;
    }
    if (option == "--version") {
        if (line.action != Action::help) line.action = Action::version;
        return std::nullopt;
    }
    constexpr std::string_view vector_prefix = "--vector=";
    if (option.starts_with(vector_prefix)) {
        const std::string_view name = option.substr(vector_prefix.size());
        if (name == "auto") {
            line.vector_path = default_vector_path();
            return std::nullopt;
        }
        const std::optional<VectorPath> path = parse_vector_path(name);
        if (!path) return "--vector must be auto, scalar, avx2 or avx512, got " + quoted(name);
        if (!vector_path_supported(*path)) {
            return "this processor cannot run --vector=" + std::string(name);
        }
        line.vector_path = *path;
        return std::nullopt;
    }
    if (option == "--vector") return "--vector needs a value, as in --vector=avx2";
    constexpr std::string_view engine_prefix = "--engine=";
    if (option.starts_with(engine_prefix)) {
        const std::string_view name = option.substr(engine_prefix.size());
        if (name == "auto") {
            line.engine_request.reset();
            return std::nullopt;
        }
        if (const SeriesEngineEntry* entry = series_engine_named(name)) {
            line.engine_request = entry->id;
            return std::nullopt;
        }
        std::string names = "auto";
        for (const SeriesEngineEntry& entry : series_engines()) {
            names += &entry == &series_engines().back() ? " or " : ", ";
            names += entry.name;
        }
        return "--engine must be " + names + ", got " + quoted(name);
    }
    if (option == "--engine") return "--engine needs a value, as in --engine=exp";
    return "unknown option " + quoted(option) + " (see nimparts --help)";
}

}  // namespace

std::variant<CommandLine, CommandLineError> parse_command_line(int argc, const char* const* argv) {
    CommandLine line;
    line.vector_path = default_vector_path();
    std::vector<std::string_view> operands;
    bool options_ended = false;
    std::set<std::string_view> seen;  // an option given twice is a mistake, not an override
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (!options_ended && argument != "--" && argument.starts_with("--")) {
            const std::string_view name = argument.substr(0, argument.find('='));
            if (!seen.insert(name).second) {
                return CommandLineError{std::string(name) + " is given more than once"};
            }
        }
        if (!options_ended && argument == "--") {
            options_ended = true;
        } else if (!options_ended && takes_value(argument)) {
            if (i + 1 >= argc) return CommandLineError{std::string(argument) + " needs a value"};
            if (auto error = read_valued_option(argument, argv[++i], line)) return CommandLineError{*error};
        } else if (!options_ended && argument.starts_with("--")) {
            if (auto error = read_option(argument, line)) return CommandLineError{*error};
        } else {
            operands.push_back(argument);
        }
    }
    if (line.action != Action::run) return line;
    if (operands.size() < 3 || operands.size() > 5) return CommandLineError{usage_line, true};

    RunParams& params = line.params;
    if (auto error = read_n(operands[0], params.n)) return CommandLineError{*error};
    if (auto error = read_prime(operands[1], params.prime)) return CommandLineError{*error};
    params.out = std::string(operands[2]);
    if (params.out.empty()) return CommandLineError{"OUT must not be empty"};
    params.m = largest_power_of_two_not_above(params.n);

    const std::int32_t count = representation_count(params);
    params.rstart = 0;
    params.rend = count;
    if (operands.size() > 3) {
        if (auto error = read_range_bound("RSTART", operands[3], params.rstart)) {
            return CommandLineError{*error};
        }
    }
    if (operands.size() > 4) {
        if (auto error = read_range_bound("REND", operands[4], params.rend)) {
            return CommandLineError{*error};
        }
    }
    if (params.rstart < 0) params.rstart = 0;
    if (params.rend > count) params.rend = count;
    if (!line.shard.empty()) {
        if (operands.size() > 3) return CommandLineError{"--shard and RSTART REND cannot be given together"};
        if (auto error = read_shard(line.shard, params)) return CommandLineError{*error};
    }

    if (!line.engine_request) {
        line.engine = choose_engine(params, line.vector_path);
    } else {
        const SeriesEngineEntry& entry = series_engine(*line.engine_request);
        if (auto why = entry.refusal(params)) return CommandLineError{"--engine=" + std::string(entry.name) + " " + *why};
        line.engine = entry.id;
    }
    return line;
}

std::string help_text() {
    return std::string(usage_line) + R"(

Counts, for every even total 2k <= N, the partitions of 2k whose parts have
nim-sum (bitwise xor) zero, modulo PRIME, and writes one line "k value" per
k = 0 .. N/2 to OUT.

Operands:
  N       the bound on the totals, 2 <= N < 2^30
  PRIME   an odd prime below 2^31; every value is a residue modulo PRIME
  OUT     the result file; it is replaced only when the run has succeeded
  RSTART REND
          optional range [RSTART, REND) of representations, clamped to
          [0, M/2) where M is the largest power of two not above N. A range
          short of the whole writes undivided partial sums: files of disjoint
          ranges covering [0, M/2) add up, line by line modulo PRIME, to M/2
          times the full result.

Options:
  --engine=auto|passes|exp
          how each series is built: by N*M in-place passes (any PRIME), or
          as a power-series exponential, N log N (PRIME > N only). auto (the
          default) takes the one estimated faster: the passes for N below
          about 2500 or PRIME <= N, else the exponential. Both write the same
          file
  --vector=auto|scalar|avx2|avx512
          the vector code of both engines (default auto: AVX2 where
          the processor has it, else scalar); every choice writes the same
          file
  --no-pairing
          build every representation on its own instead of r and r + M/4
          together as one series (for benchmarks and tests; the same file)
  --progress, --no-progress
          show (or not) a status line of the run, redrawn once a second:
          done, elapsed, time left, engine. Default: only when standard
          error is a terminal
  --shard K/S
          run the K-th of S shards instead of a range: the K-th of S
          near-equal blocks [a, b) of [0, M/4) and [a + M/4, b + M/4), so that
          the pairs (r, r + M/4) stay whole; undivided sums, for job arrays
          combined by nimparts-combine. Not with RSTART REND
  --checkpoint FILE
          save the sums of the finished representations in FILE now and
          then and when interrupted (SIGINT, SIGTERM, SIGHUP: exit 128 +
          signal); if FILE exists, it must belong to this run, which then
          computes only what is missing. Removed when the run succeeds
  --checkpoint-interval SECONDS
          how often to save, at least 1 (default 600)
  --no-manifest
          do not write OUT.json, the manifest that otherwise goes beside a
          regular OUT (N, PRIME, range, normalization, a digest of OUT, how it
          was made); nimparts-combine needs it
  --help  this text
  --version
          the tool's version

Threads follow OpenMP's controls, e.g. OMP_NUM_THREADS=8.
A summary line "N=.. M=.. reps=[RSTART,REND) elapsed=SECONDS" goes to standard error.

Exit status:
  0  success
  1  internal error (please report it)
  2  bad usage or operands, a checkpoint of another run or damaged, files of
     the run that are the same file, or OUT held by another run; nothing
     computed, nothing written
  3  not enough memory for the run (the machine's available memory, a
     cgroup's limit, ulimit -v)
  4  OUT, OUT.json or the checkpoint cannot be written (checked before
     computing and again when writing), or an interrupted run's checkpoint
     could not be saved
  128 + signal
     stopped by SIGINT (130), SIGTERM (143) or SIGHUP (129); with
     --checkpoint, after saving what is complete

Example:
  nimparts 10 101 out.txt    writes the lines 0 1, 1 1, 2 2, 3 4, 4 6, 5 10
)";
}

std::string version_text() { return std::string("nimparts ") + NIMPARTS_VERSION + "\n"; }

}  // namespace nimparts
