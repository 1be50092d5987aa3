// Per class of representations (by the trailing zero bits of r): the proven
// bound on its series against the sums measured exactly, in bits and as a
// fraction of the bits of p(N), and what an exact table would cost if each class
// were swept only modulo the primes its bound needs (plus one spare), against
// today's plan, which sweeps every representation modulo the primes for p(N).
//
//   class_magnitudes [--fine] [--measure] [--stride S] N...
//   class_magnitudes [--fine] --list N...   the classes and bounds, for scripts
//
// --fine takes the classes by the lowest set bits (low_set_bit_classes)
// instead of the trailing zero bits alone.
// --measure builds every series of the classes at N (seconds at 2^12, a minute
// at 2^14 on four cores) and also measures single representations: every r with
// at most two set bits and every multiple of S (default 1: all of them).
#include <omp.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/class_sums.hpp"
#include "exact/class_bounds.hpp"
#include "exact/exact_values.hpp"

using namespace nimparts;

namespace {

// "{0,1,3}<5": the r whose set bits below 2^5 are bits 0, 1 and 3 (the class
// r = 11 modulo 32); "0<2^L" for the top class.
std::string describe(const exact::RepresentationClass& c) {
    if (c.residue == 0) return c.low_bits == 0 ? "all" : "0<2^" + std::to_string(c.low_bits);
    std::string text = "{";
    for (int bit = 0; bit < c.low_bits; ++bit) {
        if (!((c.residue >> bit) & 1)) continue;
        if (text.size() > 1) text += ",";
        text += std::to_string(bit);
    }
    return text + "}<" + std::to_string(c.low_bits);
}

void report(std::int32_t n, bool measure, std::int64_t stride, bool fine) {
    const std::int64_t m = largest_power_of_two_not_above(n);
    const int b = std::bit_width(static_cast<std::uint64_t>(m)) - 1;
    const auto classes = fine ? exact::low_set_bit_classes(m) : exact::trailing_zero_classes(m);
    const std::int64_t p_bits = exact::exact_bound_bits(n);
    const auto start = std::chrono::steady_clock::now();
    const auto plan = exact::plan_class_primes(n, classes);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<exact::RepresentationBound> bounds;
    for (const auto& entry : plan) bounds.push_back(entry.bound);

    std::vector<bench::ClassMeasure> measured;
    if (measure) {
        std::vector<std::int64_t> rep_bits;
        for (const auto& bound : bounds) rep_bits.push_back(bound.bits);
        measured = bench::measure_classes(n, classes, rep_bits, [stride](std::int64_t r) {
            return r % stride == 0 || std::popcount(static_cast<std::uint64_t>(r)) <= 2;
        });
    }

    const std::size_t today = exact::full_table_primes(n);
    std::printf("N = %d  M = 2^%d  p(N) < 2^%lld  today: %zu primes for every representation  (%zu classes, bounds in %.2f s)\n",
                n, b, static_cast<long long>(p_bits), today, classes.size(), seconds);
    std::printf("%-14s %9s %8s %7s %7s %6s", "class", "reps", "rho", "rep", "sum", "frac");
    if (measure) std::printf(" %8s %6s %8s %6s %9s %5s", "meas.sum", "frac", "meas.rep", "frac", "worst r", "gap");
    std::printf(" %6s\n", "primes");
    double units = 0;
    for (std::size_t c = 0; c < classes.size(); ++c) {
        const std::int64_t size = plan[c].size;
        const std::int64_t sum_bits = plan[c].sum_bits;
        const std::size_t primes = plan[c].primes;
        units += static_cast<double>(size) * static_cast<double>(primes);
        std::printf("%-14s %9lld %8.6f %7lld %7lld %6.3f", describe(classes[c]).c_str(), static_cast<long long>(size),
                    bounds[c].rho, static_cast<long long>(bounds[c].bits), static_cast<long long>(sum_bits),
                    static_cast<double>(bounds[c].bits) / static_cast<double>(p_bits));
        if (measure) {
            const auto& mc = measured[c];
            std::printf(" %8.1f %6.3f %8.1f %6.3f %9lld %5.1f", mc.sum_log2, mc.sum_log2 / static_cast<double>(p_bits),
                        mc.rep_log2, mc.rep_log2 / static_cast<double>(p_bits), static_cast<long long>(mc.worst_rep),
                        static_cast<double>(bounds[c].bits) - mc.rep_log2);
            if (!mc.sums_within || !mc.reps_within) std::printf("  ABOVE THE BOUND");
        }
        std::printf(" %6zu%s\n", primes, bounds[c].from_partitions ? "  (p(N))" : "");
    }
    const double today_units = static_cast<double>(m / 2) * static_cast<double>(today);
    std::printf("planned (prime, representation) units: %.0f against %.0f today: %.3f; %.2f full primes\n\n", units,
                today_units, units / today_units, units / static_cast<double>(m / 2));
}

// One line per class for scripts: low_bits residue size rep_bits sum_bits
// partition_bits.
void print_list(std::int32_t n, bool fine) {
    const std::int64_t m = largest_power_of_two_not_above(n);
    const auto classes = fine ? exact::low_set_bit_classes(m) : exact::trailing_zero_classes(m);
    const std::int64_t p_bits = exact::exact_bound_bits(n);
    for (const auto& entry : exact::plan_class_primes(n, classes)) {
        std::printf("%d %lld %lld %lld %lld %lld\n", entry.c.low_bits, static_cast<long long>(entry.c.residue),
                    static_cast<long long>(entry.size), static_cast<long long>(entry.bound.bits),
                    static_cast<long long>(entry.sum_bits), static_cast<long long>(p_bits));
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool measure = false, fine = false, list = false;
    std::int64_t stride = 1;
    std::vector<std::int32_t> ns;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--fine") {
            fine = true;
        } else if (arg == "--list") {
            list = true;
        } else if (arg == "--measure") {
            measure = true;
        } else if (arg == "--stride" && i + 1 < argc) {
            stride = std::max<std::int64_t>(1, std::atoll(argv[++i]));
        } else {
            ns.push_back(static_cast<std::int32_t>(std::atol(arg.c_str())));
        }
    }
    if (ns.empty()) {
        std::fprintf(stderr, "usage: class_magnitudes [--fine] [--measure | --list] [--stride S] N...\n");
        return 2;
    }
    for (std::int32_t n : ns) {
        if (n < 4 || n >= (1 << 26)) {
            std::fprintf(stderr, "N must lie in [4, 2^26)\n");
            return 2;
        }
        if (list) {
            print_list(n, fine);
        } else {
            report(n, measure, stride, fine);
        }
    }
    return 0;
}
