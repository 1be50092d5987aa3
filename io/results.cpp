// Normalization and the summary line.
#include "io/results.hpp"


#include <cstdio>

#include "io/text.hpp"
#include "engine/arith/modular.hpp"
#include "work/rep_ranges.hpp"

namespace nimparts {

std::vector<std::uint32_t> normalized_residues(const std::vector<std::uint64_t>& sums, std::uint32_t prime,
                                               std::uint64_t divisor) {
    // The inverse exists only if prime does not divide divisor. With prime 7 and divisor 4 the
    // factor is 2: a sum of 10 reduces to 3 and becomes 6, and 6 * 4 = 24 is 3 modulo 7 again.
    const std::uint64_t factor = divisor > 1 ? inverse_mod(divisor % prime, prime) : 1;
    std::vector<std::uint32_t> residues(sums.size());
    for (std::size_t k = 0; k < sums.size(); ++k) {
        std::uint64_t value = sums[k] % prime;
        if (divisor > 1) value = mul_mod(value, factor, prime);
        residues[k] = static_cast<std::uint32_t>(value);
    }
    return residues;
}

std::uint64_t line_divisor(const RunParams& params) { return is_full_run(params) ? representation_count(params) : 1; }

void print_summary(const RunParams& params, const std::string& reps, double elapsed) {
    std::fprintf(stderr, "N=%d M=%d reps=%s elapsed=", params.n, params.m, reps.c_str());
    std::fprintf(stderr, "%g\n", elapsed);
}

}  // namespace nimparts
