// The bound function on the circle, in doubles and in balls: what each order m
// of the logarithm contributes, the even orders from the partition series and the
// odd ones from the class's fixed signs and its free ones.
#include "exact/circle_bound.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <numbers>
#include <utility>

namespace nimparts::exact::circle {

Setup make_setup(std::int64_t n, const RepresentationClass& c) {
    Setup setup;
    setup.n = n;
    setup.m = std::int64_t{1} << (std::bit_width(static_cast<std::uint64_t>(n)) - 1);
    setup.b = std::bit_width(static_cast<std::uint64_t>(setup.m)) - 1;
    setup.t = std::min(c.low_bits, setup.b - 1);
    setup.eps.assign(static_cast<std::size_t>(setup.t) + 1, 1);
    for (int i = 1; i <= setup.t; ++i) setup.eps[static_cast<std::size_t>(i)] = ((c.residue >> (i - 1)) & 1) ? -1 : 1;
    return setup;
}

// The tail beyond the evaluated orders: every order m has |Re G(w)| <=
// rho^m / (1 - rho^m) <= rho / (m (1 - rho)), and the sum of 1/m^2 over m > K is
// below 1/K.
int terms_for(double rho) {
    const double per_term = rho / (1 - rho);
    return std::clamp(static_cast<int>(std::ceil(per_term / 3.0)) & ~1, 32, 512);
}

namespace {

// The bound function in doubles, to choose the radius (never to decide): the
// same terms as the balls below.
double bound_function_double(const Setup& s, double rho, double theta, int terms, std::size_t enumerated) {
    double total = 0;
    for (int m = 1; m <= terms; ++m) {
        const double a = std::pow(rho, m);
        const double phi = m * theta;
        if (m % 2 == 0) {
            const double c = std::cos(phi);
            total += (a * c - a * a) / (1 - 2 * a * c + a * a) / m;
            continue;
        }
        double logmax = 0, logmin = 0, centre = 0, half = 0;
        std::vector<double> logs{0.0}, args{0.0};  // per pattern of the signs taken both ways
        double ai = a;
        for (int i = 0; i < s.b; ++i, ai *= ai) {
            if (ai < angle_free_below) {
                logmax += std::log1p(ai);
                logmin += std::log1p(-ai);
                half += std::asin(ai);
                continue;
            }
            const double angle = std::ldexp(phi, i);
            const double c = std::cos(angle), sn = std::sin(angle);
            if (i <= s.t) {
                // A fixed sign: only its own factor, 1 + u or 1 - u, counts.
                const bool plus = s.eps[static_cast<std::size_t>(i)] > 0;
                const double l = plus ? 0.5 * std::log(1 + 2 * ai * c + ai * ai) : 0.5 * std::log(1 - 2 * ai * c + ai * ai);
                logmax += l;
                logmin += l;
                centre += plus ? std::atan2(ai * sn, 1 + ai * c) : std::atan2(-ai * sn, 1 - ai * c);
                continue;
            }
            const double lp = 0.5 * std::log(1 + 2 * ai * c + ai * ai), lq = 0.5 * std::log(1 - 2 * ai * c + ai * ai);
            const double p = std::atan2(ai * sn, 1 + ai * c), q = std::atan2(-ai * sn, 1 - ai * c);
            if (ai >= enumerate_above && logs.size() < (std::size_t{1} << enumerated)) {
                const std::size_t count = logs.size();
                for (std::size_t j = 0; j < count; ++j) {
                    logs.push_back(logs[j] + lq);
                    args.push_back(args[j] + q);
                    logs[j] += lp;
                    args[j] += p;
                }
            } else {
                logmax += std::max(lp, lq);
                logmin += std::min(lp, lq);
                centre += (p + q) / 2;
                half += std::abs(p - q) / 2;
            }
        }
        double bestvalue = -1e300;
        constexpr double two_pi = 2 * std::numbers::pi;
        for (std::size_t j = 0; j < logs.size(); ++j) {
            const double top = std::exp(logmax + logs[j]);
            if (top <= bestvalue) continue;  // chi <= 1
            double chi = 1;
            if (half < std::numbers::pi) {
                const double x = centre + args[j];
                const double d = std::abs(x - two_pi * std::nearbyint(x / two_pi)) - half;
                if (d > 0) chi = std::cos(std::min(d, std::numbers::pi));
            }
            bestvalue = std::max(bestvalue, chi >= 0 ? top * chi : std::exp(logmin + logs[j]) * chi);
        }
        total += (bestvalue - 1) / m;
    }
    return total + rho / ((1 - rho) * terms);
}

// max over a grid of the bound function plus n log(1/rho): the exponent the
// radius gives, in doubles.
double exponent_double(const Setup& s, double delta) {
    const double rho = std::exp(-delta);
    // A coarse grid (peaks are about delta wide), then finer around its best few.
    const int points = std::clamp(static_cast<int>(std::numbers::pi / delta), 64, 4000);
    const double step = std::numbers::pi / points;
    std::vector<std::pair<double, double>> coarse;
    for (int k = 0; k <= points; ++k) coarse.emplace_back(bound_function_double(s, rho, step * k, 32, 6), step * k);
    const std::size_t keep = std::min<std::size_t>(4, coarse.size());
    std::partial_sort(coarse.begin(), coarse.begin() + static_cast<std::ptrdiff_t>(keep), coarse.end(),
                      [](const auto& x, const auto& y) { return x.first > y.first; });
    double best = -1e300;
    for (std::size_t c = 0; c < keep; ++c) {
        for (int k = -8; k <= 8; ++k) {
            const double theta = std::clamp(coarse[c].second + step * k / 8, 0.0, std::numbers::pi);
            best = std::max(best, bound_function_double(s, rho, theta, 64, 6));
        }
    }
    return best + static_cast<double>(s.n) * delta;
}

}  // namespace

// delta = log(1/rho): the bound function grows about like c / delta, so the
// exponent c / delta + n delta is least near delta = sqrt(c / n); two steps of
// that, then a golden-section search around it.
double choose_delta(const Setup& s) {
    double delta = std::numbers::pi / std::sqrt(6.0 * static_cast<double>(s.n));
    for (int step = 0; step < 2; ++step) {
        const double c = (exponent_double(s, delta) - static_cast<double>(s.n) * delta) * delta;
        if (!(c > 0)) break;
        delta = std::sqrt(c / static_cast<double>(s.n));
    }
    const double golden = (std::sqrt(5.0) - 1) / 2;
    double lo = 0.75 * delta, hi = 1.3 * delta;
    double x1 = hi - golden * (hi - lo), x2 = lo + golden * (hi - lo);
    double f1 = exponent_double(s, x1), f2 = exponent_double(s, x2);
    for (int step = 0; step < 4; ++step) {
        if (f1 < f2) {
            hi = x2, x2 = x1, f2 = f1;
            x1 = hi - golden * (hi - lo);
            f1 = exponent_double(s, x1);
        } else {
            lo = x1, x1 = x2, f1 = f2;
            x2 = lo + golden * (hi - lo);
            f2 = exponent_double(s, x2);
        }
    }
    return f1 < f2 ? x1 : x2;
}

double upper_of(const arb_t x) {
    if (!arb_is_finite(x)) return std::numeric_limits<double>::infinity();
    Arf u;
    arb_get_ubound_arf(u.v, x, precision);
    const double d = arf_get_d(u.v, ARF_RND_UP);
    return std::isnan(d) ? std::numeric_limits<double>::infinity() : d;
}

class BallFunction::Impl {
public:
    Impl(const Setup& s, double rho)
        : s_(s),
          orders_(static_cast<std::size_t>(s.terms) + 1),
          moduli_(_arb_vec_init(slong{1} << max_enumerated)),
          arguments_(_arb_vec_init(slong{1} << max_enumerated)) {
        arb_set_d(rho_.v, rho);
        arb_const_pi(two_pi_.v, precision);
        arb_mul_2exp_si(two_pi_.v, two_pi_.v, 1);
        // tail = rho / ((1 - rho) K)
        Arb one_minus;
        arb_one(one_minus.v);
        arb_sub(one_minus.v, one_minus.v, rho_.v, precision);
        arb_mul_ui(one_minus.v, one_minus.v, static_cast<ulong>(s.terms), precision);
        arb_div(tail_.v, rho_.v, one_minus.v, precision);
        // What does not depend on the angle, per order.
        Arb a, t;
        for (int m = 1; m <= s.terms; ++m) {
            Order& order = orders_[static_cast<std::size_t>(m)];
            arb_pow_ui(order.rho_m.v, rho_.v, static_cast<ulong>(m), precision);
            if (m % 2 == 0) {
                // |Re(w^M / (1 - w))| <= rho^(mM) / (1 - rho^m)
                arb_pow_ui(t.v, order.rho_m.v, static_cast<ulong>(s.m), precision);
                arb_one(a.v);
                arb_sub(a.v, a.v, order.rho_m.v, precision);
                arb_div(order.even_error.v, t.v, a.v, precision);
                continue;
            }
            arb_one(order.free_max.v);
            arb_one(order.free_min.v);
            arb_zero(order.free_half.v);
            arb_set(a.v, order.rho_m.v);
            for (int i = 0; i < s.b; ++i) {
                if (i > 0) arb_sqr(a.v, a.v, precision);
                if (arf_cmp_d(arb_midref(a.v), angle_free_below) < 0) {
                    arb_one(t.v);
                    arb_add(t.v, t.v, a.v, precision);
                    arb_mul(order.free_max.v, order.free_max.v, t.v, precision);
                    arb_one(t.v);
                    arb_sub(t.v, t.v, a.v, precision);
                    arb_mul(order.free_min.v, order.free_min.v, t.v, precision);
                    arb_asin(t.v, a.v, precision);
                    arb_add(order.free_half.v, order.free_half.v, t.v, precision);
                } else {
                    order.bits.push_back(i);
                    arb_set(order.moduli.emplace_back().v, a.v);
                    const bool both = i > s.t && order.enumerated < max_enumerated &&
                                      arf_cmp_d(arb_midref(a.v), enumerate_above) >= 0;
                    order.both.push_back(both);
                    if (both) ++order.enumerated;
                }
            }
        }
    }

    ~Impl() {
        _arb_vec_clear(moduli_, slong{1} << max_enumerated);
        _arb_vec_clear(arguments_, slong{1} << max_enumerated);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // A ball whose upper end bounds the bound function over theta in [lo, hi].
    void evaluate(arb_t out, const arf_t lo, const arf_t hi) {
        arb_set_interval_arf(theta_.v, lo, hi, precision);
        arb_zero(out);
        for (int m = 1; m <= s_.terms; ++m) {
            arb_mul_ui(phi_.v, theta_.v, static_cast<ulong>(m), precision);
            const Order& order = orders_[static_cast<std::size_t>(m)];
            if (m % 2 == 0) {
                even_term(term_.v, order);
            } else {
                odd_term(term_.v, order);
            }
            arb_div_ui(term_.v, term_.v, static_cast<ulong>(m), precision);
            arb_add(out, out, term_.v, precision);
        }
        arb_add(out, out, tail_.v, precision);
    }

private:
    struct Order {
        Arb rho_m, even_error, free_max, free_min, free_half;
        std::vector<int> bits;   // the factors whose angle counts,
        std::deque<Arb> moduli;  // and their rho^(m 2^i)
        std::vector<bool> both;      // which of them (free) are taken with both signs,
        std::size_t enumerated = 0;  // and how many
    };

    // The argument of 1 + u into p_, u = re_ + i im_.
    void argument_of_one_plus() {
        arb_add_ui(x_.v, re_.v, 1, precision);
        arb_atan2(p_.v, im_.v, x_.v, precision);
    }

    // The argument of 1 - u into q_ (im_ is left negated).
    void argument_of_one_minus() {
        arb_neg(im_.v, im_.v);
        arb_sub_ui(x_.v, re_.v, 1, precision);
        arb_neg(x_.v, x_.v);
        arb_atan2(q_.v, im_.v, x_.v, precision);
    }

    // Both, p_ first.
    void arguments_of_one_plus_minus() {
        argument_of_one_plus();
        argument_of_one_minus();
    }

    // Re G_0(w) <= Re(w / (1 - w)) + rho^(mM) / (1 - rho^m). With w = a e^(i phi),
    // Re(w / (1 - w)) = (a c - a^2) / (1 - 2 a c + a^2), c = cos phi, which grows
    // with c: so it is taken at the upper end of c.
    void even_term(arb_t out, const Order& order) {
        arb_cos(c_.v, phi_.v, precision);
        Arf top;
        arb_get_ubound_arf(top.v, c_.v, precision);
        if (arf_cmp_si(top.v, 1) > 0) arf_one(top.v);
        arb_set_arf(c_.v, top.v);
        const arb_struct* a = order.rho_m.v;
        arb_mul(x_.v, a, c_.v, precision);      // a c
        arb_sqr(y_.v, a, precision);            // a^2
        arb_sub(num_.v, x_.v, y_.v, precision);
        arb_one(den_.v);
        arb_submul_ui(den_.v, x_.v, 2, precision);
        arb_add(den_.v, den_.v, y_.v, precision);
        arb_div(out, num_.v, den_.v, precision);
        arb_add(out, out, order.even_error.v, precision);
    }

    // sup over the class of Re G_r(w): G_r + 1 = A B_r, Re(A B_r) <= |A B_r|
    // cos(arg A + arg B_r). The free factors of B_r whose |u| is large are
    // taken with both signs, every pattern of them on its own; the others are
    // enclosed one by one, their moduli and arguments separately.
    void odd_term(arb_t out, const Order& order) {
        arb_set(magmax_.v, order.free_max.v);
        arb_set(magmin_.v, order.free_min.v);
        arb_set(half_.v, order.free_half.v);
        arb_zero(centre_.v);
        std::size_t patterns = 1;
        arb_one(moduli_ + 0);
        arb_zero(arguments_ + 0);
        for (std::size_t k = 0; k < order.bits.size(); ++k) {
            const int i = order.bits[k];
            arb_mul_2exp_si(x_.v, phi_.v, i);
            arb_sin_cos(sin_.v, cos_.v, x_.v, precision);
            const arb_struct* a = order.moduli[k].v;
            arb_mul(re_.v, a, cos_.v, precision);  // Re u
            arb_mul(im_.v, a, sin_.v, precision);  // Im u
            arb_sqr(y_.v, a, precision);
            arb_add_ui(y_.v, y_.v, 1, precision);  // 1 + |u|^2
            if (i <= s_.t) {
                // A fixed sign: only its own factor counts, 1 + u or 1 - u, of
                // modulus sqrt(1 +- 2 Re u + |u|^2) and argument atan2(+-Im u, 1 +- Re u).
                const bool plus = s_.eps[static_cast<std::size_t>(i)] > 0;
                arb_mul_2exp_si(x_.v, re_.v, 1);
                if (plus) {
                    arb_add(mod_plus_.v, y_.v, x_.v, precision);
                    arb_sqrtpos(mod_plus_.v, mod_plus_.v, precision);
                    argument_of_one_plus();
                } else {
                    arb_sub(mod_minus_.v, y_.v, x_.v, precision);
                    arb_sqrtpos(mod_minus_.v, mod_minus_.v, precision);
                    argument_of_one_minus();
                }
                const arb_struct* modulus = plus ? mod_plus_.v : mod_minus_.v;
                arb_add(centre_.v, centre_.v, plus ? p_.v : q_.v, precision);
                arb_mul(magmax_.v, magmax_.v, modulus, precision);
                arb_mul(magmin_.v, magmin_.v, modulus, precision);
                continue;
            }
            if (order.both[k]) {
                // 1 + u, and 1 - u, each pattern of the two signs on its own.
                arb_mul_2exp_si(x_.v, re_.v, 1);
                arb_add(mod_plus_.v, y_.v, x_.v, precision);
                arb_sqrtpos(mod_plus_.v, mod_plus_.v, precision);
                arb_sub(mod_minus_.v, y_.v, x_.v, precision);
                arb_sqrtpos(mod_minus_.v, mod_minus_.v, precision);
                arguments_of_one_plus_minus();
                for (std::size_t j = 0; j < patterns; ++j) {
                    arb_mul(moduli_ + patterns + j, moduli_ + j, mod_minus_.v, precision);
                    arb_add(arguments_ + patterns + j, arguments_ + j, q_.v, precision);
                    arb_mul(moduli_ + j, moduli_ + j, mod_plus_.v, precision);
                    arb_add(arguments_ + j, arguments_ + j, p_.v, precision);
                }
                patterns *= 2;
                continue;
            }
            // 1 +- u, free and enclosed: both arguments, and the larger and the
            // smaller modulus, |1 +- u|^2 = 1 +- 2 a |cos| + a^2.
            arguments_of_one_plus_minus();
            arb_add(x_.v, p_.v, q_.v, precision);
            arb_mul_2exp_si(x_.v, x_.v, -1);
            arb_add(centre_.v, centre_.v, x_.v, precision);
            arb_sub(x_.v, p_.v, q_.v, precision);
            arb_abs(x_.v, x_.v);
            arb_mul_2exp_si(x_.v, x_.v, -1);
            arb_add(half_.v, half_.v, x_.v, precision);
            arb_abs(re_.v, re_.v);
            arb_mul_2exp_si(re_.v, re_.v, 1);  // 2 a |cos|
            arb_add(x_.v, y_.v, re_.v, precision);
            arb_sqrtpos(x_.v, x_.v, precision);
            arb_mul(magmax_.v, magmax_.v, x_.v, precision);
            arb_sub(x_.v, y_.v, re_.v, precision);
            arb_sqrtpos(x_.v, x_.v, precision);
            arb_mul(magmin_.v, magmin_.v, x_.v, precision);
        }
        Arf spread_base, best, value, top;
        arb_get_ubound_arf(spread_base.v, half_.v, precision);
        arf_neg_inf(best.v);
        // The patterns of the largest modulus first: once a pattern's modulus
        // is below the best value, chi <= 1 leaves it nothing to add, and so
        // for all after it.
        order_.clear();
        for (std::size_t j = 0; j < patterns; ++j) {
            order_.emplace_back(arf_get_d(arb_midref(moduli_ + j), ARF_RND_NEAR), j);
        }
        std::sort(order_.begin(), order_.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
        for (const auto& [unused, j] : order_) {
            arb_mul(x_.v, magmax_.v, moduli_ + j, precision);
            arb_get_ubound_arf(top.v, x_.v, precision);
            if (arf_cmp(top.v, best.v) <= 0) continue;  // chi <= 1: it cannot be larger
            arb_add(phase_.v, centre_.v, arguments_ + j, precision);
            Arf chi;
            cosine_bound(chi.v, spread_base.v);
            if (arf_sgn(chi.v) >= 0) {
                arf_mul(value.v, top.v, chi.v, precision, ARF_RND_UP);
            } else {
                arb_mul(x_.v, magmin_.v, moduli_ + j, precision);
                arb_get_lbound_arf(value.v, x_.v, precision);
                if (arf_sgn(value.v) < 0) arf_zero(value.v);
                arf_mul(value.v, value.v, chi.v, precision, ARF_RND_UP);
            }
            if (arf_cmp(value.v, best.v) > 0) arf_set(best.v, value.v);
        }
        arb_set_arf(out, best.v);
        arb_sub_ui(out, out, 1, precision);
    }

    // chi >= cos(x) for every x within `spread_base` of phase_ (a ball, whose
    // radius widens it further): cos of the least distance from there to a
    // multiple of 2 pi, or 1.
    void cosine_bound(arf_t chi, const arf_t spread_base) {
        Arf spread, distance, near, far, radius;
        arf_set_mag(radius.v, arb_radref(phase_.v));
        arf_add(spread.v, spread_base, radius.v, precision, ARF_RND_UP);
        arf_one(chi);
        const double turns = std::nearbyint(arf_get_d(arb_midref(phase_.v), ARF_RND_NEAR) / (2 * std::numbers::pi));
        if (!std::isfinite(turns) || std::abs(turns) > 1e15) return;
        arb_set_arf(x_.v, arb_midref(phase_.v));
        arb_set_d(y_.v, turns);
        arb_submul(x_.v, y_.v, two_pi_.v, precision);  // mid - 2 pi k
        arb_abs(x_.v, x_.v);
        arb_sub(y_.v, two_pi_.v, x_.v, precision);     // 2 pi - |.|
        arb_get_lbound_arf(near.v, x_.v, precision);
        arb_get_lbound_arf(far.v, y_.v, precision);
        arf_min(distance.v, near.v, far.v);
        arf_sub(distance.v, distance.v, spread.v, precision, ARF_RND_DOWN);
        if (arf_sgn(distance.v) <= 0) return;
        arb_set_arf(x_.v, distance.v);
        arb_mul_2exp_si(y_.v, two_pi_.v, -1);  // pi
        arb_min(x_.v, x_.v, y_.v, precision);  // cos decreases on [0, pi]
        arb_cos(x_.v, x_.v, precision);
        arb_get_ubound_arf(chi, x_.v, precision);
    }

    const Setup& s_;
    std::vector<Order> orders_;
    Arb rho_, two_pi_, tail_, theta_, phi_, c_, sin_, cos_, term_, magmax_, magmin_, centre_, half_, re_, im_, x_, y_, p_, q_,
        num_, den_, mod_plus_, mod_minus_, phase_;
    arb_ptr moduli_, arguments_;  // per pattern of the enumerated signs
    std::vector<std::pair<double, std::size_t>> order_;
};

BallFunction::BallFunction(const Setup& s, double rho) : impl_(std::make_unique<Impl>(s, rho)) {}
BallFunction::~BallFunction() = default;
void BallFunction::evaluate(arb_t out, const arf_t lo, const arf_t hi) { impl_->evaluate(out, lo, hi); }

}  // namespace nimparts::exact::circle
