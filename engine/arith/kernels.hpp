// One table of kernels per vector path, the scalar path included, chosen once
// for a run (kernels_for) and handed to every engine, so that no engine asks
// which path it is on: for each concern the kernels of each width the path
// runs, widest first and ending with the scalar width, which takes any work;
// each width says the shortest work it takes. The table also carries the
// engines' cost figures on the path, which --engine=auto and --group=auto weigh.
#pragma once

#include "engine/arith/vector_path.hpp"

namespace nimparts {

struct PassKernels;         // passes.hpp
struct NttWidthKernels;     // ntt_kernels.hpp
struct BaseBlockKernels;    // exp_base_block.hpp
struct GroupKernels;        // grouping.hpp

inline constexpr int kernel_widths = 3;

struct Kernels {
    VectorPath path;
    // Widest first; a path with fewer widths repeats the scalar one, which ends
    // every search.
    const PassKernels* passes[kernel_widths];
    const NttWidthKernels* transforms[kernel_widths];
    const BaseBlockKernels* base_blocks;  // the widest
    const GroupKernels* groups;           // the widest
    // Estimated nanoseconds per unit of each engine's work: a word update of the
    // passes, a unit of the exponential's estimate, a word update of a group's
    // top series (exp_builder.cpp, passes_builder.cpp, grouping.cpp).
    double passes_update_ns;
    double exp_unit_ns;
    double group_top_update_ns;
};

// The table of a path the processor runs (vector_path_supported).
const Kernels& kernels_for(VectorPath path);

}  // namespace nimparts
