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

#include "io/exit_status.hpp"
#include "io/failure.hpp"
#include "io/manifest.hpp"
#include "driver/options.hpp"
#include "io/output_file.hpp"
#include "io/process_cleanup.hpp"
#include "io/result_writer.hpp"
#include "io/text.hpp"
#include "work/limits.hpp"
#include "work/run_types.hpp"
#include "engine/series/series_builder.hpp"
#include "engine/arith/kernels.hpp"
#include "engine/arith/vector_path.hpp"
#include "tools/combine.hpp"
#include "exact/class_plan.hpp"
#include "tools/combine_cli.hpp"

namespace {

using namespace nimparts;

// Writing over an input would replace what is being combined.
ResultWriter::AliasCheck not_an_input(const std::string& out, const std::vector<std::string>& files) {
    // Both arguments are copied into the check, which the writer calls later with the paths it is
    // about to write.
    return [out, files](const std::vector<NamedPath>& written) -> Step {
        for (const auto& file : files) {
            // An input's manifest is protected like the input itself, and every path written is
            // compared with both, since the output's own manifest could hit one of them too.
            for (const auto& candidate : {file, manifest_path_for(file)}) {
                for (const auto& mine : written) {
                    if (same_file(mine.path, candidate)) {
                        return refusal("-o " + printable(out) + " would overwrite the input " + printable(candidate));
                    }
                }
            }
        }
        return std::nullopt;
    };
}

Step write_output(const combine::Output& output, ResultWriter& writer) {
    const auto fill = [&output](ResultLines& lines) -> Step {
        // Exact values are made one by one as they are written; modular results are already in
        // memory as residues. The loop for those gives up as soon as a write has failed.
        if (output.produce) return output.produce(lines);
        for (std::size_t k = 0; k < output.residues.size() && !lines.failed(); ++k) {
            lines.residue(static_cast<std::int64_t>(k), output.residues[k]);
        }
        return std::nullopt;
    };
    return writer.commit(fill, [&output](const WrittenResult& written) {
        // The manifest is made after the lines are written because its digest and line count come
        // from what was actually written. An empty text stands for no manifest, as with exact
        // output.
        if (!output.manifest) return std::string();
        Manifest manifest = *output.manifest;
        manifest.digest = written.digest;
        manifest.lines = written.lines;
        return manifest_text(manifest);
    });
}

Step primes_for(std::string_view text, bool every_prime) {
    std::int64_t n = 0;
    // The range is checked on the 64-bit value, before the casts to 32 bits below; max_n is 2^30 -
    // 1, so they lose nothing.
    if (parse_whole_number(text, n) != NumberError::none || n < min_n || n > max_n) {
        return refusal("--primes-for needs N from 2 to " + std::to_string(max_n) + ", got " + quoted(text));
    }
    const auto bound_bits = exact::exact_bound_bits(n - n % 2);
    const auto primes = exact::primes_for_table(n, bound_bits);
    // What nimparts --exact sweeps: with tiers of classes, each prime only the
    // tiers that need it (and one spare prime each).
    const exact::ClassPlan plan =
        every_prime ? exact::ClassPlan{}
                    : exact::plan_classes(n, {{0, largest_power_of_two_not_above(static_cast<std::int32_t>(n)) / 2}},
                                          exact::primes_for_table(n, bound_bits + 31).size());
    // With --every-prime the plan is left empty, so the plain list of primes is printed and the
    // tier columns and the summary drop out.
    const auto& listed = plan.tiers.empty() ? primes : plan.primes;
    // The first line is the number of primes; each later line has a prime, its engine and the
    // tiers that need it.
    std::string listing = std::to_string(listed.size()) + "\n";
    for (std::size_t i = 0; i < listed.size(); ++i) {
        // The engine nimparts takes for it by itself, which runs that N (beyond the
        // exponential's length, the passes).
        const RunParams params = full_run_params(static_cast<std::int32_t>(n), listed[i]);
        listing += std::to_string(listed[i]) + " " +
                   series_engine(choose_engine(params, kernels_for(default_vector_path()))).name;
        for (std::size_t t = 0; t < plan.tiers.size(); ++t) {
            // Tier t needs the leading primes of the list, as many as its count. If two tiers need
            // 5 and 3 primes, the third prime is listed with tiers 1 and 2, the fourth with tier 1
            // alone.
            if (plan.tiers[t].primes <= i) continue;
            listing += ' ';
            listing += std::to_string(t + 1);
        }
        listing += "\n";
    }
    // For people, on standard error, once the listing is out: it stays one prime a line.
    if (const Step failed = print_to_standard_output(listing)) return failed;
    if (!plan.tiers.empty()) {
        // The average work of one prime over every representation, the unit of the summary. If 10
        // plain primes cost 1000 units, full is 100, and a plan of 400 units reads as 4.00 full
        // primes and 0.400 of the 10.
        const double full = static_cast<double>(plan.plain_units) / static_cast<double>(plan.plain_primes);
        std::string summary = "nimparts-combine: the table up to N=" + std::to_string(n) + " sweeps " +
                              std::to_string(plan.tiers.size()) + " tiers of classes of representations:";
        for (std::size_t t = 0; t < plan.tiers.size(); ++t) {
            char share[64];
            // The share is taken of M/2, half the largest power of two up to N: for N=100 that is
            // 32, so a tier of 24 representations shows 0.75.
            std::snprintf(share, sizeof share, " %zu: %.4g of them, %zu primes;", t + 1,
                          static_cast<double>(plan.tiers[t].representations) /
                              static_cast<double>(largest_power_of_two_not_above(static_cast<std::int32_t>(n)) / 2),
                          plan.tiers[t].primes);
            summary += share;
        }
        char cost[160];
        std::snprintf(cost, sizeof cost, " in all the work of %.2f full primes, %.3f of the %zu of every prime over every "
                      "representation\n", static_cast<double>(plan.units) / full, static_cast<double>(plan.units) / static_cast<double>(plan.plain_units),
                      plan.plain_primes);
        std::fputs((summary + cost).c_str(), stderr);
    }
    return std::nullopt;
}

Step run(int argc, char** argv) {
    combine::Settings settings;
    std::vector<std::string_view> operands;
    if (auto failure = parse_arguments(argc, argv, combine::option_table(), "-", "nimparts-combine", settings, operands)) {
        return failure;
    }
    // Help and version come before the checks of combinations, so they answer even beside options
    // that would otherwise be refused, provided the command line itself could be parsed.
    if (settings.help) return print_to_standard_output(help_text(combine::help_page()));
    if (settings.version) return print_to_standard_output(std::string("nimparts-combine ") + NIMPARTS_VERSION + "\n");
    if (settings.every_prime && !settings.primes_for) return refusal("--every-prime needs --primes-for N");
    if (settings.primes_for) {
        // It plans and prints, nothing else: what else was given would be ignored.
        if (!operands.empty() || !settings.out.empty() || settings.exact || settings.check) {
            return refusal("--primes-for takes nothing else: no files, -o, --exact or --check");
        }
        if (settings.whole) return refusal("--primes-for takes nothing else: no --whole");
        return primes_for(*settings.primes_for, settings.every_prime);
    }
    const std::vector<std::string> files(operands.begin(), operands.end());
    if (settings.check) {
        // It reads and says; it writes nothing.
        if (!settings.out.empty() || settings.exact) return refusal("--check takes no -o or --exact");
        if (settings.whole) return refusal("--check takes no --whole: the table is checked whole already");
        if (files.empty()) return refusal("--check TABLE needs FILEs: full runs' results for primes to check it with");
        std::vector<combine::ResultFile> inputs;
        for (const auto& file : files) {
            // Every input is loaded whole before the table is checked, and the first one that
            // fails to load ends the run.
            auto loaded = combine::load_result(file);
            if (auto* failure = std::get_if<Failure>(&loaded)) return std::move(*failure);
            inputs.push_back(std::move(std::get<combine::ResultFile>(loaded)));
        }
        auto checked = combine::check_table(*settings.check, inputs);
        if (auto* failure = std::get_if<Failure>(&checked)) return std::move(*failure);
        return print_to_standard_output(std::get<std::string>(checked));
    }
    if (files.empty()) {
        std::string lines;
        for (const auto& line : combine::help_page().usage) lines += (lines.empty() ? "" : "\n") + line;
        return usage(lines);
    }
    // Where the output goes, checked before any input is read; a residue file
    // gets a manifest.
    ResultWriter writer;
    // Preparing first means that a bad or clashing output path is reported before time is spent on
    // loading. The second argument asks for a manifest, which exact output does not get.
    if (auto failure = writer.prepare(settings.out, !settings.exact, not_an_input(settings.out, files))) return failure;
    // These must live until write_output returns: with --exact, the combined output still reads
    // their residues while it writes.
    std::vector<combine::ResultFile> inputs;
    for (const auto& file : files) {
        auto loaded = combine::load_result(file);
        if (auto* failure = std::get_if<Failure>(&loaded)) return std::move(*failure);
        inputs.push_back(std::move(std::get<combine::ResultFile>(loaded)));
    }
    // --exact takes normalized files only, each of the whole set already.
    auto combined = settings.exact ? combine::combine_exact(inputs) : combine::combine_modular(inputs, settings.whole);
    if (auto* failure = std::get_if<Failure>(&combined)) return std::move(*failure);
    const auto& output = std::get<combine::Output>(combined);
    // The note goes to standard error because the result itself may be going to standard output.
    if (!output.note.empty()) std::fprintf(stderr, "nimparts-combine: %s\n", output.note.c_str());
    // With --exact the rebuilding happens inside this call, so a residue that breaks a bound is
    // reported from here, not from combine_exact.
    return write_output(output, writer);
}

}  // namespace

int main(int argc, char** argv) {
    prepare_process();
    constexpr const char* tool = "nimparts-combine";
    try {
        // An empty Step means success; otherwise report turns the failure into the exit status.
        // bad_alloc is caught ahead of std::exception, its base, which would otherwise take it as
        // an internal error.
        const Step failure = run(argc, argv);
        return failure ? report(tool, *failure) : exit_success;
    } catch (const std::bad_alloc&) {
        return report(tool, {exit_out_of_memory, "not enough memory"});
    } catch (const std::exception& failure) {
        return report(tool, {exit_internal_error, std::string("internal error: ") + failure.what()});
    }
}
