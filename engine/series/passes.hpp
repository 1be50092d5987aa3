// One in-place pass of stride j over a work buffer: word n becomes
// word n (+ or -) word n - j, for n = j .. N in ascending order, so that the pass
// multiplies the series by 1 / (1 - x^j) (sum) or 1 / (1 + x^j) (difference).
#pragma once

#include <cstdint>

#include "engine/arith/modulus.hpp"

namespace nimparts {

enum class PassOp { sum, difference };

struct Kernels;

// Correct for every stride.
void scalar_pass(std::uint32_t* words, std::int32_t j, std::int32_t n, const Modulus& modulus, PassOp op);

// The passes of one vector width. pass: blocks of lanes (aligned stores, the few
// words before the first aligned block and a tail one at a time or masked);
// pair_pass: the passes of strides a and b (min_stride <= a < b) in one sweep,
// leaving the same words as the two in turn with each word loaded and stored
// once (nullptr: the width has none).
struct PassKernels {
    std::int32_t min_stride;  // the shortest stride the width takes
    void (*pass)(std::uint32_t* words, std::int32_t j, std::int32_t n, const Modulus& modulus, PassOp op);
    void (*pair_pass)(std::uint32_t* words, std::int32_t a, std::int32_t b, std::int32_t n, const Modulus& modulus,
                      PassOp op_a, PassOp op_b);
};
extern const PassKernels pass_scalar_kernels;
extern const PassKernels pass_avx2_kernels;    // only on AVX2 processors
extern const PassKernels pass_avx512_kernels;  // only on AVX-512F processors

// The pass for stride j by the widest kernel the stride allows.
void run_pass(const Kernels& kernels, std::uint32_t* words, std::int32_t j, std::int32_t n, const Modulus& modulus,
              PassOp op);

// The passes of strides a < b in one sweep by the widest pair kernel a allows,
// else one after the other.
void run_pair_pass(const Kernels& kernels, std::uint32_t* words, std::int32_t a, std::int32_t b, std::int32_t n,
                   const Modulus& modulus, PassOp op_a, PassOp op_b);

// The shortest stride a pair kernel takes; 0: the path has none.
std::int32_t pair_pass_min_stride(const Kernels& kernels);

}  // namespace nimparts
