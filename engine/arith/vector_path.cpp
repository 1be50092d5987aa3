// Run-time choice of the vector path from the processor's feature bits (which
// libgcc reads together with the operating system's register-state support).
#include "engine/arith/vector_path.hpp"

namespace nimparts {

bool vector_path_supported(VectorPath path) {
    switch (path) {
        case VectorPath::scalar:
            return true;
        case VectorPath::avx2:
            return __builtin_cpu_supports("avx2");
        case VectorPath::avx512:
#if defined(NIMPARTS_EMULATE_AVX512)
            // The test build's sixteen-lane kernels are made of AVX2 instructions.
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2");
#endif
    }
    return false;
}

VectorPath default_vector_path() {
    // On AMD's processors that have them, sixteen lanes are measured ahead of
    // eight on the exponentials and level on the passes; on others, whose clocks
    // may drop under 512-bit code, AVX2 until measured there.
    if (vector_path_supported(VectorPath::avx512) && __builtin_cpu_is("amd")) return VectorPath::avx512;
    if (vector_path_supported(VectorPath::avx2)) return VectorPath::avx2;
    return VectorPath::scalar;
}

std::string_view vector_path_name(VectorPath path) {
    switch (path) {
        case VectorPath::scalar:
            return "scalar";
        case VectorPath::avx2:
            return "avx2";
        case VectorPath::avx512:
            return "avx512";
    }
    return "unknown";
}

std::optional<VectorPath> parse_vector_path(std::string_view name) {
    for (VectorPath path : {VectorPath::scalar, VectorPath::avx2, VectorPath::avx512}) {
        if (vector_path_name(path) == name) return path;
    }
    return std::nullopt;
}

}  // namespace nimparts
