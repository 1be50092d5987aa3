// Turning the column sums into the result file's lines and the summary line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/output_file.hpp"
#include "engine/run_types.hpp"

namespace nimparts {

// Writes "k value\n" at line (which must hold result_line_capacity characters);
// returns its length. Every result file's lines come from here.
inline constexpr std::size_t result_line_capacity = 48;
std::size_t format_result_line(char* line, std::int64_t k, std::uint64_t value);

struct WrittenResult {
    std::string digest;  // of the bytes written
    std::int64_t lines = 0;
    double elapsed_seconds = 0;  // as the summary line shows it
};

// Reduces each 64-bit column sum once modulo PRIME, normalizes a full run by the
// inverse of M/2 and writes the "k value" lines into file (opened by the caller,
// who also finishes it), then prints the summary line on standard error, its
// elapsed time measured from t0 up to its own printing. Returns exit_success, or
// exit_output_failure with file.error() saying why, for the caller to report.
int write_results(const RunParams& params, const std::vector<std::uint64_t>& columns, double t0, OutputFile& file,
                  WrittenResult& written);

// The same for exact values, one decimal integer per line.
int write_exact_results(const RunParams& params, const std::vector<std::string>& values, double t0,
                        OutputFile& file, WrittenResult& written);

// "nimparts: cannot write PATH: WHY" on standard error; exit_output_failure.
int report_cannot_write(const std::string& path, const std::string& why);

}  // namespace nimparts
