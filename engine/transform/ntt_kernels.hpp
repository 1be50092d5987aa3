// The kernels of the transforms and the series products, one table per width:
// each vector width in a translation unit of its own compiled for its target
// (GCC does not inline target intrinsics into code built for another), the
// scalar one in ntt.cpp. The transforms pick from a path's widths (kernels.hpp)
// by the thresholds each table carries (the fields declared here, their values
// set in each width's own file).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/arith/modulus.hpp"
#include "engine/arith/montgomery.hpp"

namespace nimparts {

struct CrtPlan;

struct NttWidthKernels {
    // One butterfly level of half-length len, for len >= min_level_len.
    void (*forward_level)(std::uint32_t* a, std::size_t n, std::size_t len, const std::uint32_t* w,
                          const Montgomery& mont);
    void (*inverse_level)(std::uint32_t* a, std::size_t n, std::size_t len, const std::uint32_t* w,
                          const Montgomery& mont);
    std::size_t min_level_len;
    // Two levels, half-lengths 2h and h, in one pass, for h >= min_pair_len
    // (null where the width does better with single levels). w2, w1: their
    // twiddles.
    void (*forward_level_pair)(std::uint32_t* a, std::size_t n, std::size_t h, const std::uint32_t* w2,
                               const std::uint32_t* w1, const Montgomery& mont);
    void (*inverse_level_pair)(std::uint32_t* a, std::size_t n, std::size_t h, const std::uint32_t* w2,
                               const std::uint32_t* w1, const Montgomery& mont);
    std::size_t min_pair_len;
    // The levels of half-length register_len down to 1 (forward; the inverse: up
    // from 1), kept in registers, for transforms of at least register_min_n words.
    // rows: NttTables::forward_lanes or inverse_lanes; twiddles: forward or
    // inverse (half-length h's from word h on).
    void (*forward_register_levels)(std::uint32_t* a, std::size_t n, const std::uint32_t* rows,
                                    const std::uint32_t* twiddles, const Montgomery& mont);
    void (*inverse_register_levels)(std::uint32_t* a, std::size_t n, const std::uint32_t* rows,
                                    const std::uint32_t* twiddles, const Montgomery& mont);
    std::size_t register_len;
    std::size_t register_min_n;
    // The pointwise kernels (see ntt.hpp).
    void (*mul_sum_rows)(std::uint32_t* out, const std::uint32_t* a, const std::uint32_t* b, std::size_t len,
                         std::size_t terms, const Montgomery& mont);
    void (*mul)(std::uint32_t* out, const std::uint32_t* a, const std::uint32_t* b, std::size_t len,
                const Montgomery& mont);
    void (*scale)(std::uint32_t* a, std::size_t len, std::uint32_t factor, const Montgomery& mont);
    void (*add_residues)(std::uint32_t* a, const std::uint32_t* b, std::size_t len, const Modulus& modulus);
    void (*reduce)(std::uint32_t* out, const std::uint32_t* in, std::size_t len, const Montgomery& mont);
    // The Chinese remainder step of series products (see series_product.hpp).
    void (*crt)(std::uint32_t* out, const std::uint32_t* r0, const std::uint32_t* r1, const std::uint32_t* r2,
                std::size_t len, const CrtPlan& plan);
};

// The scalar width takes every level (min_level_len 1) and keeps none in
// registers (register_min_n above any length).
extern const NttWidthKernels ntt_scalar_kernels;
extern const NttWidthKernels ntt_avx2_kernels;
extern const NttWidthKernels ntt_avx512_kernels;

// Row after row over a tile that stays in the first-level cache: short rows cost
// one call for all, long ones do not walk rows a power of two apart at once
// (whose words share cache sets).
inline constexpr std::size_t ntt_rows_tile = 512;

}  // namespace nimparts
