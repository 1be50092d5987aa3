// Combining result files: undivided partial runs over disjoint ranges into one
// file (normalized when they cover every representation), and normalized results
// for several primes into exact integers by the Chinese remainder theorem. Every
// input is trusted only through its manifest and digest, and every refusal names
// the file or line at fault.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "io/failure.hpp"
#include "io/manifest.hpp"
#include "io/result_inputs.hpp"
#include "io/result_writer.hpp"
#include "exact/exact_values.hpp"

namespace nimparts::combine {

using nimparts::load_result;
using nimparts::ResultFile;

struct Output {
    std::vector<std::uint32_t> residues;  // a residue file's values, k = 0 .. n/2
    // An exact file's lines, made as they are written (never all in memory);
    // a failure on the way leaves OUT as it was.
    std::function<Step(ResultLines&)> produce;
    std::optional<Manifest> manifest;  // its digest and lines are the writer's
    std::string note;                  // one line for standard error, if any
};

// Sums of undivided partial runs; an error message on refusal (also, with
// require_whole, when they do not cover every representation).
Result<Output> combine_modular(const std::vector<ResultFile>& inputs, bool require_whole = false);

// Exact values from normalized results modulo distinct primes.
Result<Output> combine_exact(const std::vector<ResultFile>& inputs);

// The exact table at table_path against normalized residue files of the same N,
// read line by line: a line for standard output when every line agrees; else a
// refusal (status 2: the inputs do not fit together) or exit_check_failed, with
// the first line and prime that disagree.
Result<std::string> check_table(const std::string& table_path, const std::vector<ResultFile>& files);

}  // namespace nimparts::combine
