// Combining result files: undivided partial runs over disjoint ranges into one
// file (normalized when they cover every representation), and normalized results
// for several primes into exact integers by the Chinese remainder theorem. Every
// input is trusted only through its manifest and digest, and every refusal names
// the file or line at fault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "driver/manifest.hpp"

namespace nimparts::combine {

struct ResultFile {
    std::string path;
    Manifest manifest;
    std::vector<std::uint32_t> values;  // one per k = 0 .. n/2
};

// The file with its manifest PATH.json, checked: digest, shape, values.
std::variant<ResultFile, std::string> load_result(const std::string& path);

struct Output {
    std::string text;                 // the result file's bytes
    std::optional<Manifest> manifest;  // for a residue file
    std::string note;                  // one line for standard error, if any
};

// Sums of undivided partial runs; an error message on refusal.
std::variant<Output, std::string> combine_modular(const std::vector<ResultFile>& inputs);

// Exact values from normalized results modulo distinct primes.
std::variant<Output, std::string> combine_exact(const std::vector<ResultFile>& inputs);

// Bits that certainly bound the count for the total 2k: the count is at most
// p(2k) < exp(pi sqrt(4k/3)).
std::int64_t bound_bits(std::int64_t total);

// The largest primes below 2^31 not in `used`, as many as make the product of
// `used` and them exceed 2^bits.
std::vector<std::uint32_t> primes_to_add(const std::vector<std::uint32_t>& used, std::int64_t bits);

// The primes for an exact table up to n, the fastest kind first: the largest
// primes below 2^31 that carry the exponential's transforms for n (exp1), then,
// if those are too few, the largest others; enough that their product exceeds
// 2^bits.
struct PlannedPrime {
    std::uint32_t prime = 0;
    bool one_prime = false;  // carries the transforms: the exp1 engine
};
std::vector<PlannedPrime> primes_for_table(std::int64_t n, std::int64_t bits);

}  // namespace nimparts::combine
