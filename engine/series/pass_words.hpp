// The scalar words of the passes, shared by every width's kernels (passes.cpp,
// passes_avx512.cpp): the head before the first aligned block, the tail, and the
// words of a pair pass, all compiled for the default target so that the scalar
// path runs anywhere and the vector kernels inline them.
#pragma once

#include <cstdint>
#include <type_traits>

#include "engine/arith/modular.hpp"
#include "engine/series/passes.hpp"

namespace nimparts {
namespace {

template <PassOp op>
inline std::uint32_t combine(std::uint32_t a, std::uint32_t b, std::uint32_t prime) {
    if constexpr (op == PassOp::sum) {
        return add_mod(a, b, prime);
    } else {
        return sub_mod(a, b, prime);
    }
}

// Two passes of strides a < b in one sweep, by the recurrence of the product of
// both factors: z_i = x_i + s_a z_(i-a) + s_b z_(i-b) - s_a s_b z_(i-a-b), where
// s = +1 for a sum pass and -1 for a difference pass. Every z it reads lies at
// least a >= the width's lanes below, so blocks read only finished words, and
// the words are exactly those of the two passes in turn; but each word is
// loaded and stored once instead of twice, which is what bounds the passes.
template <PassOp op_a, PassOp op_b>
inline std::uint32_t pair_word(const std::uint32_t* z, std::uint32_t x, std::int64_t i, std::int32_t a,
                               std::int32_t b, std::uint32_t prime) {
    constexpr PassOp op_ab = op_a == op_b ? PassOp::difference : PassOp::sum;
    std::uint32_t value = combine<op_a>(x, z[i - a], prime);
    if (i >= b) value = combine<op_b>(value, z[i - b], prime);
    if (i >= a + b) value = combine<op_ab>(value, z[i - a - b], prime);
    return value;
}

template <PassOp op>
void scalar_tail(std::uint32_t* words, std::int64_t from, std::int32_t j, std::int32_t n, std::uint32_t prime) {
    for (std::int64_t i = from; i <= n; ++i) words[i] = combine<op>(words[i], words[i - j], prime);
}

// Words from `from` on, one at a time, until words + i is aligned to `bytes` (or
// the pass ends); returns the first index not done.
template <PassOp op>
std::int64_t align_head(std::uint32_t* words, std::int64_t from, std::int32_t j, std::int32_t n, std::uint32_t prime,
                        std::uintptr_t bytes) {
    std::int64_t i = from;
    while (i <= n && (reinterpret_cast<std::uintptr_t>(words + i) & (bytes - 1)) != 0) {
        words[i] = combine<op>(words[i], words[i - j], prime);
        ++i;
    }
    return i;
}

// Calls call with the operation as a compile-time constant, for the kernels
// instantiated per operation.
template <class Call>
void with_op(PassOp op, Call&& call) {
    if (op == PassOp::sum) {
        call(std::integral_constant<PassOp, PassOp::sum>{});
    } else {
        call(std::integral_constant<PassOp, PassOp::difference>{});
    }
}

}  // namespace
}  // namespace nimparts
