// nimparts-combine: adds partial runs into one result file, or turns results for
// several primes into exact integers, or says which primes an exact table needs.
#include <charconv>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "driver/exit_status.hpp"
#include "driver/output_file.hpp"
#include "tools/combine.hpp"

namespace {

using namespace nimparts;

constexpr const char* usage =
    "usage: nimparts-combine [-o OUT] FILE...\n"
    "       nimparts-combine --exact [-o OUT] FILE...\n"
    "       nimparts-combine --primes-for N\n";

constexpr const char* help =
    "\n"
    "Without --exact: adds undivided partial runs (same N and PRIME, disjoint\n"
    "ranges) line by line modulo PRIME. If they cover every representation the\n"
    "sums are normalized, and OUT is the file a full run writes; if they cover one\n"
    "contiguous range, OUT is the partial file of that range (combines can nest).\n"
    "\n"
    "With --exact: rebuilds exact values from normalized results for the same N and\n"
    "distinct primes, and writes \"k value\" lines with exact integers. The primes\n"
    "must be enough to certify every value: their product must exceed the bound\n"
    "exp(pi sqrt(2n/3)) on the partitions of n; otherwise nothing is written and\n"
    "the message says how many more primes to run.\n"
    "\n"
    "--primes-for N prints how many primes below 2^31 an exact table up to N needs,\n"
    "then the primes to use, one per line.\n"
    "\n"
    "Every FILE needs its manifest FILE.json, as nimparts writes it. OUT (default:\n"
    "standard output) is written by temporary file and rename, with OUT.json for a\n"
    "residue file.\n"
    "\n"
    "Exit status: 0 success, 2 bad usage or inconsistent inputs (nothing written),\n"
    "4 OUT cannot be written.\n";

int fail(int status, const std::string& message) {
    std::fprintf(stderr, "nimparts-combine: %s\n", message.c_str());
    return status;
}

int write_output(const combine::Output& output, const std::string& out) {
    if (out.empty()) {
        std::fwrite(output.text.data(), 1, output.text.size(), stdout);
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) return fail(exit_output_failure, "cannot write standard output");
        return exit_success;
    }
    const std::string manifest_path = manifest_path_for(out);
    if (output.manifest) {
        // Check both before replacing either.
        const auto target = prepare_output(manifest_path);
        if (const auto* why = std::get_if<std::string>(&target)) {
            return fail(exit_output_failure, "cannot write " + manifest_path + ": " + *why);
        }
    }
    if (auto error = write_file_safely(out, output.text)) {
        return fail(exit_output_failure, "cannot write " + out + ": " + *error);
    }
    if (output.manifest) {
        if (auto error = write_file_safely(manifest_path, manifest_text(*output.manifest))) {
            return fail(exit_output_failure, "cannot write " + manifest_path + ": " + *error);
        }
    }
    return exit_success;
}

int primes_for(std::string_view text) {
    std::int64_t n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc() || end != text.data() + text.size() || n < 2 || n >= (std::int64_t{1} << 30)) {
        return fail(exit_usage, "--primes-for needs N from 2 to 1073741823, got '" + std::string(text) + "'");
    }
    const auto primes = combine::primes_to_add({}, combine::bound_bits(n - n % 2));
    std::printf("%zu\n", primes.size());
    for (std::uint32_t p : primes) std::printf("%u\n", p);
    return std::fflush(stdout) == 0 ? exit_success : exit_output_failure;
}

int run(int argc, char** argv) {
    bool exact = false;
    std::string out;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help") {
            std::printf("%s%s", usage, help);
            return exit_success;
        }
        if (argument == "--version") {
            std::printf("nimparts-combine %s\n", NIMPARTS_VERSION);
            return exit_success;
        }
        if (argument == "--primes-for") {
            if (i + 1 >= argc) return fail(exit_usage, "--primes-for needs N");
            return primes_for(argv[i + 1]);
        }
        if (argument == "--exact") {
            exact = true;
        } else if (argument == "-o") {
            if (i + 1 >= argc) return fail(exit_usage, "-o needs a file name");
            out = argv[++i];
            if (out.empty()) return fail(exit_usage, "-o needs a file name");
        } else if (argument.starts_with("-") && argument.size() > 1) {
            return fail(exit_usage, "unknown option '" + std::string(argument) + "' (see nimparts-combine --help)");
        } else {
            files.emplace_back(argument);
        }
    }
    if (files.empty()) {
        std::fputs(usage, stderr);
        return exit_usage;
    }
    std::vector<combine::ResultFile> inputs;
    for (const auto& file : files) {
        auto loaded = combine::load_result(file);
        if (const auto* why = std::get_if<std::string>(&loaded)) return fail(exit_usage, *why);
        inputs.push_back(std::move(std::get<combine::ResultFile>(loaded)));
    }
    auto combined = exact ? combine::combine_exact(inputs) : combine::combine_modular(inputs);
    if (const auto* why = std::get_if<std::string>(&combined)) return fail(exit_usage, *why);
    return write_output(std::get<combine::Output>(combined), out);
}

}  // namespace

int main(int argc, char** argv) {
    install_output_cleanup();
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        return fail(exit_out_of_memory, "not enough memory");
    } catch (const std::exception& failure) {
        return fail(exit_internal_error, std::string("internal error: ") + failure.what());
    }
}
