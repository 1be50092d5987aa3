// The exponential's smallest blocks, finished coefficient by coefficient: a
// block of up to 64 coefficients whose words hold, on entry, the contributions
// of everything before the block, and on return the coefficients themselves.
// This is the one serial chain of the exponential, so it is built to keep the
// chain short and the work beside it in vector lanes.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/arith/kernels.hpp"
#include "engine/arith/modulus.hpp"

namespace nimparts {

inline constexpr int base_block_capacity = 64;
inline constexpr int base_window = 16;  // the vector paths' windows

// What the vector paths' blocks read of one series' weights, the same at every
// position: the rows the windows push with and the rows by which a window
// reaches the later ones, each word with its Shoup factor floor(w 2^32 / p).
struct alignas(64) BaseBlockRows {
    // window[i] = w_(i+2) for 1 <= i (a coefficient reaches i lanes past the
    // next but one after the slide), 0 in lane 0 and past N.
    std::uint32_t window[base_window] = {};
    std::uint32_t window_shoup[base_window] = {};
    // cross[d-1][16 + t - i] = w_(16 d + t - i): coefficient i of a window to
    // coefficient t of the window d later (0 past N).
    std::uint32_t cross[base_block_capacity / base_window - 1][2 * base_window] = {};
    std::uint32_t cross_shoup[base_block_capacity / base_window - 1][2 * base_window] = {};
    std::uint64_t second_factor = 0;  // fraction_factor of w_2
    bool first_is_one = true;         // w_1 = 1: the vector paths' chain applies
};

// fraction_factor (modular.hpp) of each value.
std::vector<std::uint64_t> fraction_factors(const std::vector<std::uint32_t>& values, const Modulus& modulus);

// 1/m modulo the prime for m = 0 .. N, with 1/0 taken as 1 (the first block's
// incoming 1 is f_0), and their fraction factors: made once per prime.
struct BaseInverses {
    const std::uint32_t* values = nullptr;
    const std::uint64_t* factors = nullptr;
};

BaseBlockRows make_base_block_rows(const std::uint32_t* weights, std::int64_t n, const Modulus& modulus);

// The smallest blocks' kernels of one width: finish, a block's chain in lanes
// for w_1 = 1 (nullptr: the plain recurrence), and sum, the sum
// sum_{i=1..m} w_i f_(m-i) as high 2^32 + low.
struct BaseBlockKernels {
    void (*finish)(std::uint32_t* f, std::int64_t start, int count, const BaseBlockRows& rows,
                   const std::uint64_t* inverse_factors, const Modulus& modulus);
    void (*sum)(const std::uint32_t* weights, const std::uint32_t* f, std::int64_t m, std::uint64_t& low,
                std::uint64_t& high);
};
extern const BaseBlockKernels base_block_scalar_kernels;
extern const BaseBlockKernels base_block_avx2_kernels;    // only on AVX2 processors
extern const BaseBlockKernels base_block_avx512_kernels;  // only on AVX-512F processors

// f[start .. start+count) from m f_m = [m = 0] + sum_{i=1..m} w_i f_(m-i)
// (so f_0 = 1), weights[i] = w_i; count is at most base_block_capacity,
// start + count - 1 at most the N rows were made for. The block's words hold on
// entry the sums of everything before it, word 0 the 1 of f_0 (taken times
// 1/0 = 1); the f words below start are not read.
void finish_base_block(std::uint32_t* f, std::int64_t start, int count, const std::uint32_t* weights,
                       const BaseBlockRows& rows, const BaseInverses& inverses, const Modulus& modulus,
                       const Kernels& kernels);

// f[m] for m in [from, last] from m f_m = sum_{i=1..m} w_i f_(m-i), over
// coefficients all known by then: the short last block of a series, whose own
// transform level would cost more.
void finish_by_sums(std::uint32_t* f, std::int64_t from, std::int64_t last, const std::uint32_t* weights,
                    const std::uint32_t* inverses, const Modulus& modulus, const Kernels& kernels);

}  // namespace nimparts
