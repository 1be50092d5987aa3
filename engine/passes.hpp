// One in-place pass of stride j over a work buffer: word n becomes
// word n (+ or -) word n - j, for n = j .. N in ascending order, so that the pass
// multiplies the series by 1 / (1 - x^j) (sum) or 1 / (1 + x^j) (difference).
#pragma once

#include <cstdint>

#include "engine/vector_path.hpp"

namespace nimparts {

enum class PassOp { sum, difference };

// PRIME in every lane of a vector register, built once per run and read by all
// threads. Sixteen lanes so that both vector widths load it directly.
struct LaneModulus {
    alignas(64) std::uint32_t lanes[16];
};

LaneModulus make_lane_modulus(std::uint32_t prime);

// Correct for every stride.
void scalar_pass(std::uint32_t* words, std::int32_t j, std::int32_t n, std::uint32_t prime,
                 PassOp op);

// Eight-lane blocks with a word-by-word tail; needs j >= 8 so that every word a
// block reads was finished earlier in the same pass. The few words before the
// first 32-byte boundary are done one at a time too, so that the blocks store
// aligned. Only on AVX2 processors.
void blocked_pass(std::uint32_t* words, std::int32_t j, std::int32_t n, std::uint32_t prime,
                  const LaneModulus& p8, PassOp op);

// Sixteen-lane blocks (aligned to 64 bytes the same way) with a masked tail;
// needs j >= 16. Only on AVX-512F processors.
void blocked_pass16(std::uint32_t* words, std::int32_t j, std::int32_t n, std::uint32_t prime,
                    const LaneModulus& p16, PassOp op);

// The passes of strides a and b (8 <= a < b) in one sweep, leaving the same words
// as the two in turn, with each word loaded and stored once. Only on AVX2 processors.
void blocked_pair_pass(std::uint32_t* words, std::int32_t a, std::int32_t b, std::int32_t n,
                       std::uint32_t prime, const LaneModulus& p8, PassOp op_a, PassOp op_b);

// The same sixteen lanes wide; needs 16 <= a < b. Only on AVX-512F processors.
void blocked_pair_pass16(std::uint32_t* words, std::int32_t a, std::int32_t b, std::int32_t n,
                         std::uint32_t prime, const LaneModulus& p16, PassOp op_a, PassOp op_b);

// The shortest strides the blocked kernels take: a block of lanes must read only
// words finished earlier in the same pass.
inline constexpr std::int32_t avx2_min_stride = 8;
inline constexpr std::int32_t avx512_min_stride = 16;

// The pass for stride j as the given path runs it (the widest kernel the stride
// allows, scalar below avx2_min_stride).
void run_pass(VectorPath path, std::uint32_t* words, std::int32_t j, std::int32_t n,
              std::uint32_t prime, const LaneModulus& modulus, PassOp op);

// The passes of strides a < b in one sweep on a vector path, by the widest
// kernel a allows; needs a >= avx2_min_stride and a path other than scalar.
void run_pair_pass(VectorPath path, std::uint32_t* words, std::int32_t a, std::int32_t b, std::int32_t n,
                   std::uint32_t prime, const LaneModulus& modulus, PassOp op_a, PassOp op_b);

}  // namespace nimparts
