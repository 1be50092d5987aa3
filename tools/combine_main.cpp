// nimparts-combine: adds partial runs into one result file, or turns results for
// several primes into exact integers, or says which primes an exact table needs.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "driver/exit_status.hpp"
#include "driver/manifest.hpp"
#include "driver/options.hpp"
#include "driver/output_file.hpp"
#include "driver/process_cleanup.hpp"
#include "driver/output_lock.hpp"
#include "driver/text.hpp"
#include "engine/limits.hpp"
#include "engine/run_types.hpp"
#include "engine/series_builder.hpp"
#include "engine/vector_path.hpp"
#include "tools/combine.hpp"

namespace {

using namespace nimparts;

constexpr const char* usage =
    "usage [--exact] [-o OUT] FILE...\n"
    "usage --primes-for N\n";

constexpr const char* about =
    "\n"
    "Without --exact: adds undivided partial runs (same N and PRIME, disjoint\n"
    "ranges) line by line modulo PRIME. If they cover every representation the\n"
    "sums are normalized, and OUT is the file a full run writes; otherwise OUT is\n"
    "the partial file of the representations they cover (combines can nest), and\n"
    "one line on standard error names the missing ones.\n"
    "\n"
    "With --exact: rebuilds exact values from normalized results for the same N and\n"
    "distinct primes, and writes \"k value\" lines with exact integers. The primes\n"
    "must be enough to certify every value: their product must exceed p(n), the\n"
    "number of partitions of the largest total n; otherwise nothing is written and\n"
    "the message says how many more primes to run.\n"
    "\n"
    "Every FILE needs its manifest FILE.json, as nimparts writes it. OUT (default:\n"
    "standard output) is written by temporary file and rename, with OUT.json for a\n"
    "residue file, and locked while it is written.\n"
    "\n"
    "Options:\n";

constexpr const char* statuses =
    "\n"
    "Exit status: 0 success, 2 bad usage or inconsistent inputs (nothing written),\n"
    "or OUT held by another run; 4 OUT (or standard output) cannot be written.\n";

struct Settings {
    bool exact = false;
    bool help = false;
    bool version = false;
    std::string out;  // empty: standard output
    std::optional<std::string> primes_for;
};

using Result = std::optional<std::string>;

const std::vector<Option<Settings>>& option_table() {
    static const std::vector<Option<Settings>> table = {
        {"-o", "OUT", "the result file (default: standard output)",
         [](std::string_view value, Settings& settings) -> Result {
             if (value.empty()) return std::string("-o needs a file name");
             settings.out = std::string(value);
             return std::nullopt;
         },
         "-o needs a file name"},
        {"--exact", "", "exact integers from normalized results for several primes",
         [](std::string_view, Settings& settings) -> Result {
             settings.exact = true;
             return std::nullopt;
         }},
        {"--primes-for", "N",
         "how many primes below 2^31 an exact table up to N needs, then the\n"
         "primes to use, one per line with the engine that runs it fastest:\n"
         "exp1 (transforms over the prime itself) first, then exp",
         [](std::string_view value, Settings& settings) -> Result {
             settings.primes_for = std::string(value);
             return std::nullopt;
         },
         "--primes-for needs N"},
        {"--help", "", "this text",
         [](std::string_view, Settings& settings) -> Result {
             settings.help = true;
             return std::nullopt;
         }},
        {"--version", "", "the tool's version",
         [](std::string_view, Settings& settings) -> Result {
             settings.version = true;
             return std::nullopt;
         }},
    };
    return table;
}

int fail(int status, const std::string& message) {
    std::fprintf(stderr, "nimparts-combine: %s\n", message.c_str());
    return status;
}

int cannot_write(const std::string& path, const std::string& why) {
    return fail(exit_output_failure, "cannot write " + printable(path) + ": " + why);
}

int print_to_standard_output(const std::string& text) {
    if (closed_at_start(STDOUT_FILENO)) return cannot_write("standard output", std::strerror(EBADF));
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return cannot_write("standard output", std::strerror(errno));
    return exit_success;
}

// Where the output goes, checked before any input is read: OUT (and OUT.json for
// a residue file, which has a manifest) writable, neither of them an input, and
// no other process writing OUT.
struct Destination {
    std::string out;  // empty: standard output
    OutputTarget target;
    bool with_manifest = false;
    std::string manifest_path;
    OutputLock lock;
};

int prepare_destination(Destination& destination, bool manifest_wanted, const std::vector<std::string>& files) {
    const std::string& out = destination.out;
    if (out.empty()) return exit_success;
    const auto prepared = prepare_output(out);
    if (const auto* why = std::get_if<std::string>(&prepared)) return cannot_write(out, *why);
    destination.target = std::get<OutputTarget>(prepared);
    destination.with_manifest = manifest_wanted && destination.target.replace;
    destination.manifest_path = manifest_path_for(out);
    // Writing over an input would replace what is being combined.
    std::vector<std::string> written = {out};
    if (destination.with_manifest) written.push_back(destination.manifest_path);
    for (const auto& file : files) {
        for (const auto& candidate : {file, manifest_path_for(file)}) {
            for (const auto& mine : written) {
                if (same_file(mine, candidate)) {
                    return fail(exit_usage, "-o " + printable(out) + " would overwrite the input " + printable(candidate));
                }
            }
        }
    }
    if (destination.with_manifest) {
        const auto manifest = prepare_output(destination.manifest_path);
        if (const auto* why = std::get_if<std::string>(&manifest)) return cannot_write(destination.manifest_path, *why);
    }
    bool busy = false;
    if (auto why = destination.lock.acquire(destination.target, busy)) {
        if (busy) return fail(exit_usage, "cannot write " + printable(out) + ": " + *why);
        return cannot_write(out, *why);
    }
    return exit_success;
}

int write_output(const combine::Output& output, Destination& destination) {
    if (destination.out.empty()) return print_to_standard_output(output.text);
    OutputFile result(destination.target);
    if (auto error = result.open()) return cannot_write(destination.out, *error);
    result.write(output.text.data(), output.text.size());
    std::vector<OutputFile*> files = {&result};
    std::optional<OutputFile> manifest_file;
    if (output.manifest && destination.with_manifest) {
        const auto target = prepare_output(destination.manifest_path);
        if (const auto* why = std::get_if<std::string>(&target)) return cannot_write(destination.manifest_path, *why);
        manifest_file.emplace(std::get<OutputTarget>(target));
        if (auto error = manifest_file->open()) return cannot_write(destination.manifest_path, *error);
        const std::string text = manifest_text(*output.manifest);
        manifest_file->write(text.data(), text.size());
        files.push_back(&*manifest_file);
    }
    // Both written and synced before either replaces its old one.
    if (const auto failure = finish_together(files)) {
        return cannot_write(failure->index == 0 ? destination.out : destination.manifest_path, failure->reason);
    }
    return exit_success;
}

int primes_for(std::string_view text) {
    std::int64_t n = 0;
    if (parse_whole_number(text, n) != NumberError::none || n < min_n || n > max_n) {
        return fail(exit_usage, "--primes-for needs N from 2 to " + std::to_string(max_n) + ", got " + quoted(text));
    }
    const auto primes = exact::primes_for_table(n, exact::exact_bound_bits(n - n % 2));
    std::string listing = std::to_string(primes.size()) + "\n";
    for (const auto& planned : primes) {
        // The engine nimparts takes for it by itself, which runs that N (beyond the
        // exponential's length, the passes).
        const RunParams params = full_run_params(static_cast<std::int32_t>(n), planned.prime);
        listing += std::to_string(planned.prime) + " " + series_engine(choose_engine(params, default_vector_path())).name + "\n";
    }
    return print_to_standard_output(listing);
}

int run(int argc, char** argv) {
    Settings settings;
    std::vector<std::string_view> operands;
    if (auto error = parse_arguments(argc, argv, option_table(), "-", "nimparts-combine", settings, operands)) {
        return fail(exit_usage, *error);
    }
    if (settings.help) return print_to_standard_output(std::string(usage) + about + options_help(option_table()) + statuses);
    if (settings.version) return print_to_standard_output(std::string("nimparts-combine ") + NIMPARTS_VERSION + "\n");
    if (settings.primes_for) {
        // It plans and prints, nothing else: what else was given would be ignored.
        if (!operands.empty() || !settings.out.empty() || settings.exact) {
            return fail(exit_usage, "--primes-for takes nothing else: no files, -o or --exact");
        }
        return primes_for(*settings.primes_for);
    }
    const std::vector<std::string> files(operands.begin(), operands.end());
    if (files.empty()) {
        std::fputs(usage, stderr);
        return exit_usage;
    }
    Destination destination;
    destination.out = settings.out;
    if (const int status = prepare_destination(destination, !settings.exact, files); status != exit_success) {
        return status;
    }
    std::vector<combine::ResultFile> inputs;
    for (const auto& file : files) {
        auto loaded = combine::load_result(file);
        if (const auto* why = std::get_if<std::string>(&loaded)) return fail(exit_usage, *why);
        inputs.push_back(std::move(std::get<combine::ResultFile>(loaded)));
    }
    auto combined = settings.exact ? combine::combine_exact(inputs) : combine::combine_modular(inputs);
    if (const auto* why = std::get_if<std::string>(&combined)) return fail(exit_usage, *why);
    const auto& output = std::get<combine::Output>(combined);
    if (!output.note.empty()) std::fprintf(stderr, "nimparts-combine: %s\n", output.note.c_str());
    return write_output(output, destination);
}

}  // namespace

int main(int argc, char** argv) {
    prepare_process();
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        return fail(exit_out_of_memory, "not enough memory");
    } catch (const std::exception& failure) {
        return fail(exit_internal_error, std::string("internal error: ") + failure.what());
    }
}
