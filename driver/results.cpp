// The reduction, the result lines and the summary line.
#include "driver/results.hpp"

#include <omp.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>

#include "driver/exit_status.hpp"
#include "driver/manifest.hpp"
#include "driver/text.hpp"
#include "engine/modular.hpp"

namespace nimparts {

// Formats the result lines, passes the same bytes to the output file and to a digest, and ends
// with the summary line on standard error. Modular column sums are reduced on the way, while exact
// values arrive as finished decimal strings. Both writers stop at a file error, skipping the
// summary and leaving written untouched; otherwise finish_summary fills it.
int report_cannot_write(const std::string& path, const std::string& why) {
    std::fprintf(stderr, "nimparts: cannot write %s: %s\n", printable(path).c_str(), why.c_str());
    return exit_output_failure;
}

std::size_t format_result_line(char* line, std::int64_t k, std::uint64_t value) {
    // At most 20 characters for k and 20 for the value: the line always fits.
    char* end = std::to_chars(line, line + 21, k).ptr;
    *end++ = ' ';
    end = std::to_chars(end, end + 21, value).ptr;
    *end++ = '\n';
    // to_chars adds no terminating null, so callers must go by this length: k = 3 with value 17
    // gives 5 characters, newline included.
    return static_cast<std::size_t>(end - line);
}

namespace {

// The summary line, the one place it is printed; its elapsed time is measured
// up to its own printing.
int finish_summary(const RunParams& params, double t0, ContentDigest& digest, std::int64_t lines,
                   WrittenResult& written) {
    if (params.shard.empty()) {
        std::fprintf(stderr, "N=%d M=%d reps=[%d,%d) elapsed=", params.n, params.m, params.rstart, params.rend);
    } else {
        std::fprintf(stderr, "N=%d M=%d reps=%s elapsed=", params.n, params.m, ranges_text(params.shard).c_str());
    }
    // Read once, so that the printed time and the stored one agree.
    const double elapsed = omp_get_wtime() - t0;
    std::fprintf(stderr, "%g\n", elapsed);
    written.digest = digest.finish();
    written.lines = lines;
    written.elapsed_seconds = elapsed;
    return exit_success;
}

}  // namespace

int write_results(const RunParams& params, const std::vector<std::uint64_t>& columns, double t0, OutputFile& file,
                  WrittenResult& written) {
    const bool full = is_full_run(params);
    // Multiplying by the inverse divides modulo the prime: with prime 7 and count 3 the factor is
    // 5, and 6 becomes 30 mod 7 = 2. A partial run never uses its 0.
    const std::uint64_t factor = full ? inverse_mod(representation_count(params), params.prime) : 0;

    ContentDigest digest;
    char line[result_line_capacity];
    const std::int32_t half = params.n / 2;
    // Both ends are included, so n = 10 gives 6 lines, and columns must hold at least that many
    // sums.
    for (std::int32_t k = 0; k <= half && !file.error(); ++k) {
        std::uint64_t value = columns[static_cast<std::size_t>(k)] % params.prime;
        if (full) value = mul_mod(value, factor, params.prime);
        const std::size_t size = format_result_line(line, k, value);
        file.write(line, size);
        digest.update(line, size);
    }
    if (file.error()) return exit_output_failure;
    return finish_summary(params, t0, digest, static_cast<std::int64_t>(half) + 1, written);
}

int write_exact_results(const RunParams& params, const std::vector<std::string>& values, double t0,
                        OutputFile& file, WrittenResult& written) {
    ContentDigest digest;
    // Exact integers have no fixed width, so a growing string replaces the fixed buffer of
    // write_results.
    std::string line;
    for (std::size_t k = 0; k < values.size() && !file.error(); ++k) {
        line = std::to_string(k);
        line += ' ';
        line += values[k];
        line += '\n';
        file.write(line.data(), line.size());
        digest.update(line.data(), line.size());
    }
    if (file.error()) return exit_output_failure;
    return finish_summary(params, t0, digest, static_cast<std::int64_t>(values.size()), written);
}

}  // namespace nimparts
