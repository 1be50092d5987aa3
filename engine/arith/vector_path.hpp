// Which vector code runs the series passes, chosen once per run from what the
// processor reports, so that one binary runs on every x86-64 machine. Every path
// leaves exactly the same words.
#pragma once

#include <optional>
#include <string_view>

namespace nimparts {

enum class VectorPath {
    scalar,  // every stride one word at a time
    avx2,    // strides >= 8 in eight-lane blocks
    avx512,  // sixteen lanes where the work allows (strides >= 16, transforms), else AVX2
};

bool vector_path_supported(VectorPath path);

// The path a run uses unless told otherwise: AVX-512 on AMD processors that
// have it (where it is measured ahead), else AVX2 where available, else scalar.
VectorPath default_vector_path();
std::string_view vector_path_name(VectorPath path);
std::optional<VectorPath> parse_vector_path(std::string_view name);

}  // namespace nimparts
