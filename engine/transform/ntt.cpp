// The transforms and the pointwise steps: each level of a transform by the
// widest of the path's widths that takes it, each pointwise pass by the widest
// (kernels.hpp, ntt_kernels.hpp); and the scalar width's kernels.
#include "engine/transform/ntt.hpp"

#include "engine/arith/modular.hpp"
#include "engine/arith/kernels.hpp"
#include "engine/transform/ntt_kernels.hpp"
#include "engine/transform/crt.hpp"

namespace nimparts {

namespace {

void forward_scalar_level(std::uint32_t* a, std::size_t n, std::size_t len, const std::uint32_t* w,
                          const Montgomery& mont) {
    for (std::size_t s = 0; s < n; s += 2 * len) {
        for (std::size_t j = 0; j < len; ++j) {
            const std::uint32_t u = a[s + j], v = a[s + j + len];
            a[s + j] = mont.add(u, v);
            a[s + j + len] = mont.mul(mont.sub(u, v), w[j]);
        }
    }
}

void inverse_scalar_level(std::uint32_t* a, std::size_t n, std::size_t len, const std::uint32_t* w,
                          const Montgomery& mont) {
    for (std::size_t s = 0; s < n; s += 2 * len) {
        for (std::size_t j = 0; j < len; ++j) {
            const std::uint32_t u = a[s + j], v = mont.mul(a[s + j + len], w[j]);
            a[s + j] = mont.add(u, v);
            a[s + j + len] = mont.sub(u, v);
        }
    }
}

void mul_sum_rows_scalar(std::uint32_t* out, const std::uint32_t* a, const std::uint32_t* b, std::size_t len,
                         std::size_t terms, const Montgomery& mont) {
    for (std::size_t t = 0; t < terms; ++t) {
        const std::uint32_t *x = a + t * len, *k = b + (terms - 1 - t) * len;
        for (std::size_t i = 0; i < len; ++i) {
            const std::uint32_t product = mont.mul(x[i], k[i]);
            out[i] = t == 0 ? product : mont.add(out[i], product);
        }
    }
}

void mul_scalar(std::uint32_t* out, const std::uint32_t* a, const std::uint32_t* b, std::size_t len,
                const Montgomery& mont) {
    for (std::size_t i = 0; i < len; ++i) out[i] = mont.mul(a[i], b[i]);
}

void scale_scalar(std::uint32_t* a, std::size_t len, std::uint32_t factor, const Montgomery& mont) {
    for (std::size_t i = 0; i < len; ++i) a[i] = mont.mul(a[i], factor);
}

void add_residues_scalar(std::uint32_t* a, const std::uint32_t* b, std::size_t len, const Modulus& modulus) {
    const std::uint32_t prime = modulus.prime;
    for (std::size_t i = 0; i < len; ++i) a[i] = add_mod(a[i], b[i], prime);
}

void reduce_scalar(std::uint32_t* out, const std::uint32_t* in, std::size_t len, const Montgomery& mont) {
    for (std::size_t i = 0; i < len; ++i) out[i] = in[i] % mont.modulus;
}

void crt_scalar(std::uint32_t* out, const std::uint32_t* r0, const std::uint32_t* r1, const std::uint32_t* r2,
                std::size_t len, const CrtPlan& plan) {
    for (std::size_t i = 0; i < len; ++i) out[i] = crt_combine_one(r0[i], r1[i], r2[i], plan);
}

}  // namespace

const NttWidthKernels ntt_scalar_kernels = {
    .forward_level = forward_scalar_level,
    .inverse_level = inverse_scalar_level,
    .min_level_len = 1,
    .forward_level_pair = nullptr,
    .inverse_level_pair = nullptr,
    .min_pair_len = ~std::size_t{0},
    .forward_register_levels = nullptr,
    .inverse_register_levels = nullptr,
    .register_len = 0,
    .register_min_n = ~std::size_t{0},
    .mul_sum_rows = mul_sum_rows_scalar,
    .mul = mul_scalar,
    .scale = scale_scalar,
    .add_residues = add_residues_scalar,
    .reduce = reduce_scalar,
    .crt = crt_scalar,
};

namespace {

// Transforms longer than this many words run their levels of half-length below
// it block by block, each block through all of them while it stays in the
// second-level cache; above it, level by level over the whole transform. The
// butterflies are the same, so are the words.
constexpr std::size_t cache_block = std::size_t{1} << 15;

// Whether width k takes the levels of half-length 2h and h together: it has
// the form, both levels are its own and asked for, and neither is one it keeps
// in registers.
bool takes_level_pair(const NttWidthKernels& k, std::size_t n, std::size_t h, std::size_t low, std::size_t high) {
    const bool registers = n >= k.register_min_n;
    return k.forward_level_pair != nullptr && h >= low && 2 * h <= high && h >= k.min_pair_len &&
           !(registers && (h == k.register_len || 2 * h == k.register_len));
}

// The forward levels of half-length from_len down to to_len over a[0 .. n).
void forward_levels(std::uint32_t* a, std::size_t n, std::size_t from_len, std::size_t to_len, const NttTables& tables,
                    const Kernels& kernels) {
    for (std::size_t len = from_len; len >= to_len;) {
        for (const NttWidthKernels* k : kernels.transforms) {
            if (n >= k->register_min_n && len == k->register_len) {
                k->forward_register_levels(a, n, tables.forward_lanes.data(), tables.forward.data(), tables.mont);
                return;
            }
            if (takes_level_pair(*k, n, len / 2, to_len, from_len)) {
                k->forward_level_pair(a, n, len / 2, tables.forward.data() + len, tables.forward.data() + len / 2,
                                      tables.mont);
                len /= 4;
                break;
            }
            if (len >= k->min_level_len) {
                k->forward_level(a, n, len, tables.forward.data() + len, tables.mont);
                len /= 2;
                break;
            }
        }
    }
}

// The inverse levels of half-length from_len up to to_len over a[0 .. n); from
// half-length 1, the levels a width keeps in registers first.
void inverse_levels(std::uint32_t* a, std::size_t n, std::size_t from_len, std::size_t to_len, const NttTables& tables,
                    const Kernels& kernels) {
    std::size_t len = from_len;
    if (len == 1) {
        for (const NttWidthKernels* k : kernels.transforms) {
            if (n >= k->register_min_n) {
                k->inverse_register_levels(a, n, tables.inverse_lanes.data(), tables.inverse.data(), tables.mont);
                len = 2 * k->register_len;
                break;
            }
        }
    }
    while (len <= to_len) {
        for (const NttWidthKernels* k : kernels.transforms) {
            if (takes_level_pair(*k, n, len, from_len, to_len)) {
                k->inverse_level_pair(a, n, len, tables.inverse.data() + 2 * len, tables.inverse.data() + len,
                                      tables.mont);
                len *= 4;
                break;
            }
            if (len >= k->min_level_len) {
                k->inverse_level(a, n, len, tables.inverse.data() + len, tables.mont);
                len *= 2;
                break;
            }
        }
    }
}

}  // namespace

void ntt_forward(std::uint32_t* a, int log_len, const NttTables& tables, const Kernels& kernels) {
    const std::size_t n = std::size_t{1} << log_len;
    if (n <= cache_block) return forward_levels(a, n, n / 2, 1, tables, kernels);
    forward_levels(a, n, n / 2, cache_block, tables, kernels);
    for (std::size_t s = 0; s < n; s += cache_block) forward_levels(a + s, cache_block, cache_block / 2, 1, tables, kernels);
}

void ntt_inverse(std::uint32_t* a, int log_len, const NttTables& tables, const Kernels& kernels) {
    const std::size_t n = std::size_t{1} << log_len;
    if (n <= cache_block) return inverse_levels(a, n, 1, n / 2, tables, kernels);
    for (std::size_t s = 0; s < n; s += cache_block) inverse_levels(a + s, cache_block, 1, cache_block / 2, tables, kernels);
    inverse_levels(a, n, cache_block, n / 2, tables, kernels);
}

}  // namespace nimparts
