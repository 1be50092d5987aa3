// The pair pass written once over a lane policy W (its vector type, width,
// aligned and unaligned loads, aligned store, and the residue sum and
// difference against PRIME in lanes), as the transforms' width kernels are:
// GCC 12 cannot inline target intrinsics into a template compiled for the
// default target, so this header is included only by a width's own translation
// unit, after every other header and under that unit's `#pragma GCC target`,
// into an unnamed namespace so that no instantiation leaves its unit.
//
// The scalar words at its edges come from pass_words.hpp, compiled for the
// default target.
#pragma once

namespace nimparts {
namespace {

template <class W, PassOp op>
[[gnu::always_inline]] inline typename W::Vector combine_lanes(typename W::Vector x, typename W::Vector y, typename W::Vector p) {
    return op == PassOp::sum ? W::add_mod(x, y, p) : W::sub_mod(x, y, p);
}

// The pair of pair_word in blocks of W::width lanes, stored aligned: needs
// a >= W::width.
template <class W, PassOp op_a, PassOp op_b>
[[gnu::noinline]] void blocked_pair(std::uint32_t* z, std::int32_t a, std::int32_t b, std::int32_t n, const Modulus& modulus) {
    constexpr PassOp op_ab = op_a == op_b ? PassOp::difference : PassOp::sum;
    constexpr std::int64_t width = W::width;
    const std::uint32_t prime = modulus.prime;  // in a register: the stores could alias it in memory
    const typename W::Vector p = W::broadcast(prime);
    auto word = [&](std::int64_t i) { z[i] = pair_word<op_a, op_b>(z, z[i], i, a, b, prime); };
    auto aligned = [&](std::int64_t i) { return (reinterpret_cast<std::uintptr_t>(z + i) & (4 * width - 1)) == 0; };
    std::int64_t i = a;
    for (; i <= n && i < b; ++i) word(i);
    // Words below a + b have no third term.
    const std::int64_t two_terms_end = std::min<std::int64_t>(std::int64_t{a} + b, std::int64_t{n} + 1);
    for (; i < two_terms_end && !aligned(i); ++i) word(i);
    for (; i + width <= two_terms_end; i += width) {
        typename W::Vector v = W::load(z + i);
        v = combine_lanes<W, op_a>(v, W::loadu(z + i - a), p);
        v = combine_lanes<W, op_b>(v, W::loadu(z + i - b), p);
        W::store(z + i, v);
    }
    for (; i < two_terms_end; ++i) word(i);
    for (; i <= n && !aligned(i); ++i) word(i);
    for (; i + width - 1 <= n; i += width) {
        typename W::Vector v = W::load(z + i);
        v = combine_lanes<W, op_a>(v, W::loadu(z + i - a), p);
        v = combine_lanes<W, op_b>(v, W::loadu(z + i - b), p);
        v = combine_lanes<W, op_ab>(v, W::loadu(z + i - a - b), p);
        W::store(z + i, v);
    }
    for (; i <= n; ++i) word(i);
}

template <class W>
void blocked_pair_pass(std::uint32_t* words, std::int32_t a, std::int32_t b, std::int32_t n, const Modulus& modulus,
                       PassOp op_a, PassOp op_b) {
    with_op(op_a, [&](auto first) {
        with_op(op_b, [&](auto second) { blocked_pair<W, first.value, second.value>(words, a, b, n, modulus); });
    });
}

}  // namespace
}  // namespace nimparts
