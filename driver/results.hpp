// Reducing the per-thread rows into the result file and the summary line.
#pragma once

#include <cstdint>
#include <string>

#include "driver/output_file.hpp"
#include "engine/run_types.hpp"

namespace nimparts {

// Sums each column of the rows in 64 bits, reduces once per column, normalizes a
// full run by the inverse of M/2, writes "k value" lines to OUT and the summary
// line to standard error. Returns exit_success, or exit_output_failure after one
// "nimparts: cannot write" line; the summary line is printed only once every line
// is written, and its elapsed time is measured from t0 up to its own printing.
// Writes "k value\n" at line (which must hold result_line_capacity characters);
// returns its length. Every result file's lines come from here.
inline constexpr std::size_t result_line_capacity = 48;
std::size_t format_result_line(char* line, std::int64_t k, std::uint64_t value);

struct WrittenResult {
    std::string digest;  // of the bytes written
    std::int64_t lines = 0;
    double elapsed_seconds = 0;  // as the summary line shows it
};

int write_results(const RunParams& params, const ThreadSums& sums, double t0,
                  const OutputTarget& target, WrittenResult& written);

}  // namespace nimparts
