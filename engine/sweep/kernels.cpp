// The three kernel tables, each named in full. The cost figures are fitted to
// the benchmarks (exp_bench's series and GroupTop, passes_bench) on AVX2; the
// AVX-512 path keeps AVX2's, since the engines rank the same way there.
#include "engine/arith/kernels.hpp"

#include "engine/series/exp_base_block.hpp"
#include "engine/series/grouping.hpp"
#include "engine/transform/ntt_kernels.hpp"
#include "engine/series/passes.hpp"

namespace nimparts {

const Kernels& kernels_for(VectorPath path) {
    // Made on first use, since the group kernels' choice reads the processor's
    // features (group_avx2_kernels).
    static const Kernels scalar = {
        .path = VectorPath::scalar,
        .passes = {&pass_scalar_kernels, &pass_scalar_kernels, &pass_scalar_kernels},
        .transforms = {&ntt_scalar_kernels, &ntt_scalar_kernels, &ntt_scalar_kernels},
        .base_blocks = &base_block_scalar_kernels,
        .groups = &group_scalar_kernels,
        .passes_update_ns = 0.38,
        .exp_unit_ns = 19.0,
        .group_top_update_ns = 0.40,
    };
    static const Kernels avx2 = {
        .path = VectorPath::avx2,
        .passes = {&pass_avx2_kernels, &pass_scalar_kernels, &pass_scalar_kernels},
        .transforms = {&ntt_avx2_kernels, &ntt_scalar_kernels, &ntt_scalar_kernels},
        .base_blocks = &base_block_avx2_kernels,
        .groups = &group_avx2_kernels(),
        .passes_update_ns = 0.08,
        .exp_unit_ns = 6.0,
        .group_top_update_ns = 0.14,
    };
    static const Kernels avx512 = {
        .path = VectorPath::avx512,
        .passes = {&pass_avx512_kernels, &pass_avx2_kernels, &pass_scalar_kernels},
        .transforms = {&ntt_avx512_kernels, &ntt_avx2_kernels, &ntt_scalar_kernels},
        .base_blocks = &base_block_avx512_kernels,
        .groups = &group_avx512_kernels(),
        .passes_update_ns = 0.08,
        .exp_unit_ns = 6.0,
        .group_top_update_ns = 0.14,
    };
    switch (path) {
        case VectorPath::avx512:
            return avx512;
        case VectorPath::avx2:
            return avx2;
        case VectorPath::scalar:
            break;
    }
    return scalar;
}

}  // namespace nimparts
