// Cauchy bounds for classes of representations: the circle's radius is chosen
// in doubles (any radius below 1 gives a valid bound), the maximum of the bound
// function over the circle is then bounded by branch and bound over arcs, each
// arc evaluated once in Arb's balls, whose enclosures are proven. Only the balls
// decide the bound. The mathematics is in docs/method.md, "Bounds for classes of
// representations".
#include "exact/class_bounds.hpp"

#include <arb.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <queue>
#include <stdexcept>
#include <utility>

#include "exact/circle_bound.hpp"
#include "exact/exact_values.hpp"

namespace nimparts::exact {

bool in_class(const RepresentationClass& c, std::int64_t r) {
    const std::int64_t mask = (std::int64_t{1} << c.low_bits) - 1;
    return (r & mask) == c.residue;
}

std::int64_t class_size(const RepresentationClass& c, std::int64_t m) {
    const std::int64_t count = m / 2;
    const std::int64_t modulus = std::int64_t{1} << c.low_bits;
    if (c.residue >= count) return 0;
    return (count - 1 - c.residue) / modulus + 1;
}

std::vector<RepresentationClass> trailing_zero_classes(std::int64_t m) {
    const int b = std::bit_width(static_cast<std::uint64_t>(m)) - 1;
    if (b < 6) return {RepresentationClass{0, 0}};
    std::vector<RepresentationClass> classes;
    for (int s = 0; s <= b - 6; ++s) classes.push_back({s + 1, std::int64_t{1} << s});
    classes.push_back({b - 5, 0});
    return classes;
}

namespace {

// The class r = residue modulo 2^low_bits, as a leaf or split by the position
// c of its next set bit: r = residue + 2^c modulo 2^(c+1) for c = low_bits ..
// low_bits + depth - 1, and the rest (no set bit there), never looking at bits
// from `limit` up.
void split_class(std::vector<RepresentationClass>& out, RepresentationClass c, std::int64_t m, int limit,
                 std::int64_t split_size, int depth, int set_bits) {
    if (set_bits <= 0 || c.low_bits >= limit || class_size(c, m) < split_size) {
        out.push_back(c);
        return;
    }
    const int last = std::min(c.low_bits + depth, limit) - 1;
    for (int bit = c.low_bits; bit <= last; ++bit) {
        split_class(out, {bit + 1, c.residue + (std::int64_t{1} << bit)}, m, limit, split_size, depth, set_bits - 1);
    }
    out.push_back({last + 1, c.residue});
}

}  // namespace

std::vector<RepresentationClass> low_set_bit_classes(std::int64_t m, int split_share, int depth, int set_bits) {
    const int b = std::bit_width(static_cast<std::uint64_t>(m)) - 1;
    if (b < 6) return {RepresentationClass{0, 0}};
    const std::int64_t split_size = std::max<std::int64_t>((m / 2) >> split_share, 1);
    std::vector<RepresentationClass> classes;
    for (int s = 0; s <= b - 6; ++s) {
        split_class(classes, {s + 1, std::int64_t{1} << s}, m, b - 5, split_size, depth, set_bits - 1);
    }
    classes.push_back({b - 5, 0});
    return classes;
}

std::size_t full_table_primes(std::int64_t n) { return primes_for_table(n, exact_bound_bits(n) + 31).size(); }

std::int64_t sum_bound_bits(const RepresentationBound& bound, std::int64_t count) {
    // count 2^bits <= 2^(bits + bit_width(count)) - a strict bound either way.
    return bound.bits + std::bit_width(static_cast<std::uint64_t>(std::max<std::int64_t>(count, 1)));
}

namespace {

using namespace circle;

struct Arc {
    double lo, hi, upper;
    bool operator<(const Arc& other) const { return upper < other.upper; }
};

}  // namespace

std::vector<ClassPrimes> plan_class_primes(std::int64_t n, const std::vector<RepresentationClass>& classes) {
    const std::int64_t m = std::int64_t{1} << (std::bit_width(static_cast<std::uint64_t>(n)) - 1);
    std::vector<ClassPrimes> plan(classes.size());
    // Arb keeps its constants per thread, so the classes' bounds run side by side.
#pragma omp parallel for schedule(dynamic, 1)
    for (std::size_t k = 0; k < classes.size(); ++k) plan[k].bound = representation_bound(n, classes[k]);
    for (std::size_t k = 0; k < classes.size(); ++k) {
        ClassPrimes& entry = plan[k];
        entry.c = classes[k];
        entry.size = class_size(classes[k], m);
        entry.sum_bits = sum_bound_bits(entry.bound, entry.size);
        // |sum| <= B < 2^sum_bits is rebuilt in (-P/2, P/2]: P > 2^(sum_bits + 1).
        entry.primes = primes_for_table(n, entry.sum_bits + 1 + 31).size();
    }
    return plan;
}

RepresentationBound representation_bound(std::int64_t n, const RepresentationClass& c) {
    if (n < 2) throw std::invalid_argument("representation_bound needs n >= 2");
    RepresentationBound result;
    const std::int64_t partition_bits = exact_bound_bits(n);
    Setup setup = make_setup(n, c);
    if (setup.b < 2) {
        result.bits = partition_bits;
        result.from_partitions = true;
        return result;
    }
    // Cauchy's estimate needs 0 < rho < 1, whatever the search in doubles gave.
    double delta = choose_delta(setup);
    if (!(delta > 1e-12 && delta < 1)) delta = std::numbers::pi / std::sqrt(6.0 * static_cast<double>(n));
    const double rho = std::exp(-delta);
    if (!(rho > 0 && rho < 1)) throw std::logic_error("representation_bound: no radius in (0, 1)");
    setup.terms = terms_for(rho);
    BallFunction function(setup, rho);

    // Branch and bound over arcs of [0, pi] (|F(conj z)| = |F(z)|): an arc is
    // dropped once its upper bound is below `best`, the largest upper bound at a
    // single point, which the result never goes below.
    Arb value;
    Arf lo, hi;
    auto evaluate = [&](double a, double bnd) {
        arf_set_d(lo.v, a);
        arf_set_d(hi.v, bnd);
        function.evaluate(value.v, lo.v, hi.v);
        ++result.evaluations;
        return upper_of(value.v);
    };
    std::priority_queue<Arc> arcs;
    double best = -1e300;
    const int initial = 64;
    for (int k = 0; k < initial; ++k) {
        const double a = std::numbers::pi * k / initial;
        // the last arc ends at a double above pi
        const double bnd = k + 1 == initial ? std::nextafter(std::numbers::pi, 4.0) : std::numbers::pi * (k + 1) / initial;
        arcs.push({a, bnd, evaluate(a, bnd)});
        best = std::max(best, evaluate(a, a));
    }
    const double tolerance = 1.0;  // natural log units: under 1.5 bits
    const std::int64_t cap = 40000;
    while (!arcs.empty() && arcs.top().upper > best + tolerance && result.evaluations < cap) {
        const Arc arc = arcs.top();
        arcs.pop();
        const double middle = (arc.lo + arc.hi) / 2;
        if (!(middle > arc.lo && middle < arc.hi)) {  // as fine as doubles go: keep it as it is
            best = std::max(best, arc.upper);
            continue;
        }
        best = std::max(best, evaluate(middle, middle));
        for (const Arc& part : {Arc{arc.lo, middle, 0}, Arc{middle, arc.hi, 0}}) {
            const double upper = evaluate(part.lo, part.hi);
            if (upper > best) arcs.push({part.lo, part.hi, upper});
        }
    }
    double sup = best;
    if (!arcs.empty()) sup = std::max(sup, arcs.top().upper);
    result.rho = rho;
    if (!std::isfinite(sup)) {  // no finite enclosure: only p(n) is left
        result.bits = partition_bits;
        result.from_partitions = true;
        result.log2_bound = sup;
        return result;
    }

    // log2 of the bound: (sup + n log(1/rho)) / log 2, rounded up in balls.
    Arb total, log_rho;
    arb_set_d(total.v, sup);
    arb_set_d(log_rho.v, rho);
    arb_log(log_rho.v, log_rho.v, precision);
    arb_submul_ui(total.v, log_rho.v, static_cast<ulong>(n), precision);
    Arb ln2;
    arb_const_log2(ln2.v, precision);
    arb_div(total.v, total.v, ln2.v, precision);
    result.log2_bound = upper_of(total.v);
    Arf up;
    arb_get_ubound_arf(up.v, total.v, precision);
    // |coefficient| <= 2^up < 2^(floor(up) + 1): strictly below, as promised.
    arf_floor(up.v, up.v);
    const std::int64_t cauchy_bits = arf_get_si(up.v, ARF_RND_FLOOR) + 1;
    result.bits = std::min(cauchy_bits, partition_bits);
    result.from_partitions = partition_bits <= cauchy_bits;
    return result;
}

}  // namespace nimparts::exact
