// The bound function of a class of representations on the circle |z| = rho, the
// heart of its Cauchy bound: in doubles, to choose the radius (never to decide),
// and over arcs of angles in Arb's balls, whose enclosures are proven and alone
// decide the bound (docs/method.md, "Bounds for classes of representations").
// Used only by class_bounds.cpp.
#pragma once

#include <arb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "exact/class_bounds.hpp"

namespace nimparts::exact::circle {

inline constexpr slong precision = 96;

// What the bound function of a class depends on. Parts j < M = 2^b; the signs of
// the factors 1 + e_i w^(2^i) of the odd-order sign polynomial are fixed for
// i <= t (e_0 = +1 always, e_i the bit i - 1 of r) and free above.
struct Setup {
    std::int64_t n = 0;
    std::int64_t m = 0;
    int b = 0;
    int t = 0;
    std::vector<int> eps;  // e_0 .. e_t
    int terms = 0;         // the orders m <= terms are evaluated, the rest bounded by the tail
};

Setup make_setup(std::int64_t n, const RepresentationClass& c);

// The tail beyond the evaluated orders: every order m has |Re G(w)| <=
// rho^m / (1 - rho^m) <= rho / (m (1 - rho)), and the sum of 1/m^2 over m > K is
// below 1/K.
int terms_for(double rho);

// A factor 1 +- u of the sign polynomial with |u| below this is bounded without
// its angle: 1 - |u| <= |1 +- u| <= 1 + |u| and |arg(1 +- u)| <= arcsin |u|
// (docs/method.md). Only a choice of cost against sharpness.
inline constexpr double angle_free_below = 0.03;

// The free factors with |u| above this (at most max_enumerated of them, the
// largest) are taken with both signs, each pattern of signs on its own: with |u|
// near 1 the two signs differ most, and enclosing them apart from their moduli
// would lose most. Choices of cost only.
inline constexpr double enumerate_above = 0.1;
inline constexpr std::size_t max_enumerated = 12;

// delta = log(1/rho): the bound function grows about like c / delta, so the
// exponent c / delta + n delta is least near delta = sqrt(c / n); two steps of
// that, then a golden-section search around it.
double choose_delta(const Setup& s);

// RAII for the few Arb values: a ball (arb_t) or a bare float (arf_t).
template <class Value, void (*init)(Value), void (*clear)(Value)>
struct Owned {
    Value v;
    Owned() { init(v); }
    ~Owned() { clear(v); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};
using Arb = Owned<arb_t, arb_init, arb_clear>;
using Arf = Owned<arf_t, arf_init, arf_clear>;

// An upper end as a double, rounded up; +infinity for a ball that is not finite
// (an enclosure too wide to say anything), so that such an arc is split, never
// dropped.
double upper_of(const arb_t x);

// The bound function over an arc of angles, in balls: for each order m, the
// even-order term Re G_0(z^m) or the odd-order class bound of Re G_r(z^m), in
// polar form (docs/method.md): every power z^(m 2^i) is rho^(m 2^i) times the
// sine and cosine of m 2^i theta, so that no ball grows by repeated products.
class BallFunction {
public:
    BallFunction(const Setup& s, double rho);
    ~BallFunction();
    BallFunction(const BallFunction&) = delete;
    BallFunction& operator=(const BallFunction&) = delete;

    // A ball whose upper end bounds the bound function over theta in [lo, hi].
    void evaluate(arb_t out, const arf_t lo, const arf_t hi);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nimparts::exact::circle
