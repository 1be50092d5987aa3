// The transforms and the pointwise steps: each level of a transform, and each
// pointwise pass, by the widest kernel its vector path has for it (see
// ntt_kernels.hpp), else by the scalar code here.
#include "engine/ntt.hpp"

#include "engine/modular.hpp"
#include "engine/ntt_kernels.hpp"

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

// The widths a path runs, widest first.
struct Widths {
    const NttWidthKernels* kernels[2] = {nullptr, nullptr};
    int count = 0;
};

Widths widths_of(VectorPath path) {
    if (path == VectorPath::avx512) return {{&ntt_avx512_kernels, &ntt_avx2_kernels}, 2};
    if (path == VectorPath::avx2) return {{&ntt_avx2_kernels, nullptr}, 1};
    return {};
}

}  // namespace

const NttWidthKernels* widest_kernels(VectorPath path) { return widths_of(path).kernels[0]; }

namespace {

// Transforms longer than this many words run their levels of half-length below
// it block by block, each block through all of them while it stays in the
// second-level cache; above it, level by level over the whole transform. The
// butterflies are the same, so are the words.
constexpr std::size_t cache_block = std::size_t{1} << 15;

// The forward levels of half-length from_len down to to_len over a[0 .. n).
void forward_levels(std::uint32_t* a, std::size_t n, std::size_t from_len, std::size_t to_len, const NttTables& tables,
                    const Widths& widths) {
    for (std::size_t len = from_len; len >= to_len; len /= 2) {
        const std::uint32_t* w = tables.forward.data() + len;
        const NttWidthKernels* level = nullptr;
        for (int i = 0; i < widths.count; ++i) {
            const NttWidthKernels& k = *widths.kernels[i];
            if (n >= k.register_min_n && len == k.register_len) {
                k.forward_register_levels(a, n, tables.forward_lanes.data(), tables.mont);
                return;
            }
            if (len >= k.min_level_len) {
                level = &k;
                break;
            }
        }
        if (level) {
            level->forward_level(a, n, len, w, tables.mont);
        } else {
            forward_scalar_level(a, n, len, w, tables.mont);
        }
    }
}

// The inverse levels of half-length from_len up to to_len over a[0 .. n); from
// half-length 1, the levels a width keeps in registers first.
void inverse_levels(std::uint32_t* a, std::size_t n, std::size_t from_len, std::size_t to_len, const NttTables& tables,
                    const Widths& widths) {
    std::size_t len = from_len;
    if (len == 1) {
        for (int i = 0; i < widths.count; ++i) {
            const NttWidthKernels& k = *widths.kernels[i];
            if (n >= k.register_min_n) {
                k.inverse_register_levels(a, n, tables.inverse_lanes.data(), tables.mont);
                len = 2 * k.register_len;
                break;
            }
        }
    }
    for (; len <= to_len; len *= 2) {
        const std::uint32_t* w = tables.inverse.data() + len;
        const NttWidthKernels* level = nullptr;
        for (int i = 0; i < widths.count && !level; ++i) {
            if (len >= widths.kernels[i]->min_level_len) level = widths.kernels[i];
        }
        if (level) {
            level->inverse_level(a, n, len, w, tables.mont);
        } else {
            inverse_scalar_level(a, n, len, w, tables.mont);
        }
    }
}

}  // namespace

void ntt_forward(std::uint32_t* a, int log_len, const NttTables& tables, VectorPath path) {
    const Widths widths = widths_of(path);
    const std::size_t n = std::size_t{1} << log_len;
    if (n <= cache_block) return forward_levels(a, n, n / 2, 1, tables, widths);
    forward_levels(a, n, n / 2, cache_block, tables, widths);
    for (std::size_t s = 0; s < n; s += cache_block) forward_levels(a + s, cache_block, cache_block / 2, 1, tables, widths);
}

void ntt_inverse(std::uint32_t* a, int log_len, const NttTables& tables, VectorPath path) {
    const Widths widths = widths_of(path);
    const std::size_t n = std::size_t{1} << log_len;
    if (n <= cache_block) return inverse_levels(a, n, 1, n / 2, tables, widths);
    for (std::size_t s = 0; s < n; s += cache_block) inverse_levels(a + s, cache_block, 1, cache_block / 2, tables, widths);
    inverse_levels(a, n, cache_block, n / 2, tables, widths);
}

void pointwise_mul_sum_rows(std::uint32_t* out, const std::uint32_t* a, const std::uint32_t* b, std::size_t len,
                            std::size_t terms, const Montgomery& mont, VectorPath path) {
    if (const NttWidthKernels* k = widest_kernels(path)) return k->mul_sum_rows(out, a, b, len, terms, mont);
    for (std::size_t t = 0; t < terms; ++t) {
        const std::uint32_t *x = a + t * len, *k = b + (terms - 1 - t) * len;
        for (std::size_t i = 0; i < len; ++i) {
            const std::uint32_t product = mont.mul(x[i], k[i]);
            out[i] = t == 0 ? product : mont.add(out[i], product);
        }
    }
}

void pointwise_mul(std::uint32_t* out, const std::uint32_t* a, const std::uint32_t* b, std::size_t len,
                   const Montgomery& mont, VectorPath path) {
    if (const NttWidthKernels* k = widest_kernels(path)) return k->mul(out, a, b, len, mont);
    for (std::size_t i = 0; i < len; ++i) out[i] = mont.mul(a[i], b[i]);
}

void pointwise_scale(std::uint32_t* a, std::size_t len, std::uint32_t factor, const Montgomery& mont,
                     VectorPath path) {
    if (const NttWidthKernels* k = widest_kernels(path)) return k->scale(a, len, factor, mont);
    for (std::size_t i = 0; i < len; ++i) a[i] = mont.mul(a[i], factor);
}

void add_residues(std::uint32_t* a, const std::uint32_t* b, std::size_t len, std::uint32_t prime,
                  VectorPath path) {
    if (const NttWidthKernels* k = widest_kernels(path)) return k->add_residues(a, b, len, prime);
    for (std::size_t i = 0; i < len; ++i) a[i] = add_mod(a[i], b[i], prime);
}

void reduce_below(std::uint32_t* out, const std::uint32_t* in, std::size_t len, const Montgomery& mont,
                  VectorPath path) {
    if (const NttWidthKernels* k = widest_kernels(path)) return k->reduce(out, in, len, mont);
    for (std::size_t i = 0; i < len; ++i) out[i] = in[i] % mont.modulus;
}

}  // namespace nimparts
